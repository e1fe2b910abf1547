% Re-distancing a sphere and the degenerate cases.
n = 64;
[x, y, z] = ndgrid(1:n, 1:n, 1:n);
r = sqrt((x - 33).^2 + (y - 33).^2 + (z - 33).^2);
phi = 2 * (r - 20);
phi0 = phi;
out = zeros(size(phi));
bandredist(phi, out, 5);
check(isequal(phi, phi0), 'phi unchanged');
near = abs(r - 20) <= 4;
check(max(abs(out(near) - (r(near) - 20))) <= 0.5, 'distances within 0.5 near the sphere');
check(all(abs(out(abs(r - 20) > 5.5)) == 5), 'band beyond it');
check(isequal(sign(out), sign(phi)), 'sign of phi everywhere');

% No sign change: plus or minus the band everywhere.
p = -(1 + rand(6, 7, 8));
o = zeros(size(p));
bandredist(p, o, 3);
check(all(o(:) == -3), 'no interface gives -band');

% A zero voxel gets 0; with a band of 0.1 only the interface voxels keep their
% initial distances (here 0.25 and 0.75 from the crossing at column 4.25).
p = repmat(reshape((1:10) - 4.25, 1, 10), [3, 1, 4]);
p(2, 8, 2) = 0;
o = zeros(size(p));
bandredist(p, o, 0.1);
check(o(2, 8, 2) == 0, 'zero voxel gets 0');
check(all(all(o(:, 4, :) == single(-0.25))) && all(all(o(:, 5, :) == single(0.75))), ...
      'interface voxels keep their distances');
rest = true(size(p));
rest(:, 4:5, :) = false;
rest(2, 8, 2) = false;
check(all(abs(o(rest)) == single(0.1)), 'every other voxel gets +-0.1');

% In place on phi itself.
q = phi;
bandredist(q, q, 5);
check(max(abs(q(near) - (r(near) - 20))) <= 0.5, 'in place on phi');

printf('bandredist_check: all checks passed\n');
