function check(condition, what)
  % Ends Octave with status 1 when a check of the module scripts fails.
  if ~condition
    printf('FAILED: %s\n', what);
    exit(1);
  end
end
