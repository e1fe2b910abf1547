% Bad arguments raise one-line errors, write nothing, and Octave goes on.
phi = randn(8, 8, 8);
out = 7 * ones(8, 8, 8);
expect_error(@() bandredist(phi, out), 'Not enough input arguments!');
expect_error(@() bandredist(randn(64, 64), zeros(64, 64), 5), 'Input data must be 3-dimensional.');
expect_error(@() bandredist(phi, 7 * ones(8, 8, 9), 5), 'Input 2 (result) must have the size of input 1.');
expect_error(@() bandredist(phi, 7 * ones(8, 8), 5), 'Input 2 (result) must have the size of input 1.');
outs = single(7 * ones(8, 8, 8));
expect_error(@() bandredist(phi, outs, 5), 'Input 2 (result) must be a real double array.');
check(all(outs(:) == 7), 'single out untouched');
expect_error(@() bandredist(int16(phi), out, 5), 'Input 1 (phi) must be a real double array.');
expect_error(@() bandredist(phi + 1i, out, 5), 'Input 1 (phi) must be a real double array.');
expect_error(@() bandredist(phi, out, [5 5]), 'Input 3 (band width) must be a real numeric scalar.');
expect_error(@() bandredist(phi, out, 'x'), 'Input 3 (band width) must be a real numeric scalar.');
check(all(out(:) == 7), 'out untouched');
% Still working afterwards.
o = zeros(8, 8, 8);
bandredist(phi, o, 2);
check(all(abs(o(:)) <= 2), 'works after errors');
printf('bandredist_errors_check: all checks passed\n');
