% Bad arguments raise one-line errors and Octave goes on.
V = 10 + rand(6, 6, 6);
expect_error(@() riciandenoise(V, 3, 1), 'Not enough input arguments (V, v, f and rician are needed).');
expect_error(@() riciandenoise(single(V), 3, 1, 0), 'Input 1 (volume) must be a real double array.');
expect_error(@() riciandenoise(V(:, :, 1), 3, 1, 0), 'Input 1 (volume) must be 3-dimensional.');
expect_error(@() riciandenoise(V, [3 3], 1, 0), 'Input 2 (search radius) must be a real numeric scalar.');
expect_error(@() riciandenoise(V, 3, NaN, 0), 'Input 3 (patch radius) must not be NaN.');
expect_error(@() riciandenoise(V, 3, 1000, 0), 'Input 3 (patch radius) must be at most 645.');
expect_error(@() riciandenoise(V, 3, 1, {1}), 'Input 4 (Rician flag) must be a real numeric scalar.');
for bad = [NaN, Inf, -Inf]
  for at = [1, 100, 216]
    W = V;
    W(at) = bad;
    for rician = [0 1]
      expect_error(@() riciandenoise(W, 3, 1, rician), 'Input 1 (volume) holds non-finite values (NaN or Inf).');
    end
  end
end
W = V;
W(100) = 1e200;
check(all(isfinite(riciandenoise(W, 3, 1, 0)(:))), 'a large finite voxel runs');
check(isequal(size(riciandenoise(V, 1e12, 1, 0)), size(V)), 'huge search radius');
check(isequal(riciandenoise(V, 2, -1, 1), V), 'negative patch radius');
% Patch radii from the largest extent on: refused where the search compares
% patches, capped (the same result) where it has no candidates.
beyond = 'Input 3 (patch radius) must be below 6, the largest extent of input 1, when input 2 (search radius) is 1 or more.';
expect_error(@() riciandenoise(V, 1, 645, 0), beyond);
expect_error(@() riciandenoise(V, 1, 300, 1), beyond);
expect_error(@() riciandenoise(V(:, 1:3, 1:2), 1e12, 6, 0), beyond);
check(isequal(size(riciandenoise(V, 1, 5, 0)), size(V)), 'patch radius 5 on 6^3');
for rician = [0 1]
  capped = riciandenoise(V, 0, 5, rician);
  check(isequal(riciandenoise(V, 0, 645, rician), capped), 'f = 645 without candidates');
  check(isequal(riciandenoise(V, 0.5, 300, rician), capped), 'f = 300 with v = 0.5');
  check(isequal(riciandenoise(V, -3, 6, rician), capped), 'f = 6 with a negative v');
end
printf('riciandenoise_errors_check: all checks passed\n');
