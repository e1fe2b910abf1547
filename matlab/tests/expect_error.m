function expect_error(f, text)
  % Checks that calling f raises an error with the message text (after the
  % "name: " prefix the host puts before a module's message).
  try
    f();
  catch e
    check(numel(e.message) >= numel(text) && strcmp(e.message(end - numel(text) + 1:end), text), sprintf('message "%s" instead of "%s"', e.message, text));
    return;
  end
  check(false, sprintf('no error, expected "%s"', text));
end
