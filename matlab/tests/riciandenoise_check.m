% Denoising a three-class ball phantom with Rician noise, and the edge cases.
randn('state', 20);
n = 64;
[x, y, z] = ndgrid(1:n, 1:n, 1:n);
r = sqrt((x - 32.5).^2 + (y - 32.5).^2 + (z - 32.5).^2);
clean = zeros(n, n, n);
clean(r < 28) = 50;
clean(r < 20) = 100;
clean(r < 12) = 150;
sigma = 10;
V = sqrt((clean + sigma * randn(size(clean))).^2 + (sigma * randn(size(clean))).^2);
object = clean > 0;
background = ~object;
rmse = @(A) sqrt(mean((A(object) - clean(object)).^2));

O = riciandenoise(V, 3, 1, 0);
check(strcmp(class(O), 'double') && isequal(size(O), size(V)), 'class and size');
check(rmse(O) <= 0.5 * rmse(V), sprintf('plain RMSE %g vs %g', rmse(O), rmse(V)));
check(abs(mean(O(background)) - mean(V(background))) <= 0.05 * mean(V(background)), ...
      'plain background mean');

R = riciandenoise(V, 3, 1, 1);
check(rmse(R) <= 0.5 * rmse(V), sprintf('Rician RMSE %g vs %g', rmse(R), rmse(V)));
check(mean(R(background)) <= 0.85 * mean(V(background)), 'Rician background mean');
printf('RMSE noisy %.3f plain %.3f Rician %.3f\n', rmse(V), rmse(O), rmse(R));

% Constant and zero volumes; truncated flags.
C = 7 * ones(20, 20, 20);
check(all(riciandenoise(C, 3, 1, 0)(:) == 7) && all(riciandenoise(C, 3, 1, 1)(:) == 7), 'constant');
check(all(riciandenoise(zeros(10, 10, 10), 3, 1, 1)(:) == 0), 'zeros');
W = V(1:24, 1:24, 1:24);
check(isequal(riciandenoise(W, 2, 1, 0.9), riciandenoise(W, 2, 1, 0)), 'flag 0.9 is plain');
check(isequal(riciandenoise(W, 2, 1, 1.5), riciandenoise(W, 2, 1, 1)), 'flag 1.5 is Rician');
check(isequal(riciandenoise(W, 2, 1, -2), riciandenoise(W, 2, 1, 0)), 'negative flag is plain');

% Fewer planes than workers.
F = riciandenoise(V(:, :, 1:5), 2, 1, 0);
check(isequal(size(F), [64 64 5]) && all(isfinite(F(:))), 'nz = 5');
% Single-voxel blocks leave voxels off the grid of centres alone (16 planes:
% every slab starts on an even plane).
W16 = W(:, :, 1:16);
G = riciandenoise(W16, 2, 0, 0);
off = true(size(W16));
off(1:2:end, 1:2:end, 1:2:end) = false;
check(isequal(G(off), W16(off)) && ~isequal(G, W16), 'f = 0 keeps voxels off the grid');
% Radii beyond the smaller extents: repeated reflection keeps every read inside.
S = riciandenoise(W(1:8, 1:8, 1:3), 1, 7, 0);
check(all(isfinite(S(:))), 'f = 7 on 8 x 8 x 3');
T = riciandenoise(W(1:4, 1:4, 1:4), 3, 1, 1);
check(all(isfinite(T(:))), '4^3 in the Rician mode');
printf('riciandenoise_check: all checks passed\n');
