% `help` shows the text of the comment-only file beside each module, while
% calls still reach the module.
for name = {'bandredist', 'riciandenoise'}
  [~, ~, ext] = fileparts(which(name{1}));
  check(strcmp(ext, '.mex'), [name{1} ' resolves to the module']);
end
text = evalc('help bandredist');
check(~isempty(strfind(text, 'bandredist(PHI, OUT, BAND)')), 'bandredist: the call');
check(~isempty(strfind(text, 'pass an array that no other')), 'bandredist: the sharing warning');
text = evalc('help riciandenoise');
check(~isempty(strfind(text, 'O = riciandenoise(V, v, f, rician)')), 'riciandenoise: the call');
check(~isempty(strfind(text, '3-D real double array')), 'riciandenoise: the class');
printf('help_check: all checks passed\n');
