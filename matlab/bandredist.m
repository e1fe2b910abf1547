% BANDREDIST  Re-distance a level-set function within a narrow band.
%
%   bandredist(PHI, OUT, BAND)
%
%   Computes by fast marching, within BAND of the zero level of PHI, the
%   signed distance to that level, and writes it into OUT in place. The
%   function returns nothing.
%
%   PHI   3-D real double array: the level-set function, whose zero level
%         is the interface (negative on one side, positive on the other).
%         Its values must be finite and within single precision (the
%         marching runs in single precision); it is not changed.
%   OUT   real double array of the size of PHI. bandredist writes the
%         result into OUT's own data, so pass an array that no other
%         variable shares: make it with OUT = zeros(size(PHI)) just before
%         the call, and do not copy it first (after B = OUT, the call
%         changes B too). Its previous content does not matter.
%   BAND  real numeric scalar: the band width in voxels, typically a few
%         voxels (3 to 5); Inf marches the whole volume. It must not be NaN.
%
%   Afterwards OUT holds, within the band, the distance to the interface in
%   voxels (unit spacing on every axis) with the sign of PHI, and beyond the
%   band BAND with the sign of PHI; a voxel where PHI is 0 gets 0.
%
%   Example:
%     [x, y, z] = ndgrid(1:64, 1:64, 1:64);
%     phi = 2 * (sqrt((x - 33).^2 + (y - 33).^2 + (z - 33).^2) - 20);
%     out = zeros(size(phi));
%     bandredist(phi, out, 5);   % out: distance to the sphere of radius 20
%
%   See also RICIANDENOISE.
