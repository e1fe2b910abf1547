% RICIANDENOISE  Denoise a 3-D magnitude image by blockwise non-local means.
%
%   O = riciandenoise(V, v, f, rician)
%
%   Replaces every block of the image by a weighted average of similar
%   blocks found near it, on eight threads, and optionally corrects the
%   bias that Rician noise leaves in magnitude images (MR magnitude data).
%
%   V       3-D real double array: the image; its values must be finite
%           (convert other classes with double(V)). Voxels at 0 or below
%           count as background. It is not changed.
%   v       search radius in voxels: similar blocks are sought among the
%           (2v+1)^3 centres around each block; typically 3 to 5. The run
%           time grows with (2v+1)^3.
%   f       patch radius in voxels: blocks of (2f+1)^3 voxels are compared
%           and averaged; typically 1 or 2. With v of 1 or more it must be
%           below the largest extent of V.
%   rician  1 to correct the Rician bias, 0 for plain non-local means.
%   The three numbers are real scalars and are truncated toward zero
%   (a rician of 0.9 is 0).
%
%   O       a new double array of the size of V: the denoised image.
%
%   Example:
%     O = riciandenoise(V, 3, 1, 1);
%
%   See also BANDREDIST.
