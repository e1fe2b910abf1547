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
% Values the single-precision marching cannot hold, wherever they lie.
nonfinite = 'Input 1 (phi) holds non-finite values (NaN, Inf, or beyond the single-precision range).';
for bad = [NaN, Inf, -Inf, 1e300, -1e39]
  for at = [1, 300, 512]
    p = phi;
    p(at) = bad;
    expect_error(@() bandredist(p, out, 5), nonfinite);
  end
end
expect_error(@() bandredist(phi, out, NaN), 'Input 3 (band width) must not be NaN.');
check(all(out(:) == 7), 'out untouched');
% Just inside: the largest single-precision value runs, and a band beyond
% that range is the infinite band.
p = phi;
p(300) = realmax('single');
o = zeros(8, 8, 8);
bandredist(p, o, 5);
check(all(isfinite(o(:))), 'realmax(single) in phi runs');
o = zeros(8, 8, 8);
bandredist(phi, o, Inf);
check(all(isfinite(o(:))), 'infinite band runs');
o2 = zeros(8, 8, 8);
bandredist(phi, o2, 1e300);
check(isequal(o2, o), 'a band of 1e300 is the infinite band');
% Still working afterwards.
o = zeros(8, 8, 8);
bandredist(phi, o, 2);
check(all(abs(o(:)) <= 2), 'works after errors');
printf('bandredist_errors_check: all checks passed\n');
