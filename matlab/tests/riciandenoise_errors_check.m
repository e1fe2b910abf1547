% Bad arguments raise one-line errors and Octave goes on.
V = 10 + rand(6, 6, 6);
expect_error(@() riciandenoise(V, 3, 1), 'Not enough input arguments (V, v, f and rician are needed).');
expect_error(@() riciandenoise(single(V), 3, 1, 0), 'Input 1 (volume) must be a real double array.');
expect_error(@() riciandenoise(V(:, :, 1), 3, 1, 0), 'Input 1 (volume) must be 3-dimensional.');
expect_error(@() riciandenoise(V, [3 3], 1, 0), 'Input 2 (search radius) must be a real numeric scalar.');
expect_error(@() riciandenoise(V, 3, NaN, 0), 'Input 3 (patch radius) must not be NaN.');
expect_error(@() riciandenoise(V, 3, 1000, 0), 'Input 3 (patch radius) must be at most 645.');
expect_error(@() riciandenoise(V, 3, 1, {1}), 'Input 4 (Rician flag) must be a real numeric scalar.');
check(isequal(size(riciandenoise(V, 1e12, 1, 0)), size(V)), 'huge search radius');
check(isequal(riciandenoise(V, 2, -1, 1), V), 'negative patch radius');
printf('riciandenoise_errors_check: all checks passed\n');
