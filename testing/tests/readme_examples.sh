#!/usr/bin/env bash
# Runs the sh examples of README.md in order, as a reader would: one shell, a
# fresh directory, the built programs on PATH, VQX naming the checkout. A
# block right after a "<!-- not run" line is skipped. Then checks the files the
# README says the examples write, so that names, sizes and the intermediate
# files it documents cannot drift from the programs.
#   readme_examples.sh SOURCE_DIR BIN_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BIN_DIR" >&2; exit 2; }
src=$(cd "$1" && pwd) bin=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/readme_examples.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Each runnable block becomes a marker line naming its README line, then its text.
awk '
  /^<!-- not run/ { skip = 1; next }
  /^```sh$/ && !inside {
    inside = 1; run = !skip; skip = 0
    if (run) { blocks++; printf "echo \"=== README.md line %d\" >&2\n", NR }
    next
  }
  /^```/ && inside { inside = 0; next }
  inside && run { print; next }
  /[^[:space:]]/ { skip = 0 }
  END { if (blocks == 0) exit 1 }
' "$src/README.md" >"$work/examples.sh" || { echo "no runnable sh block in README.md"; exit 1; }

# The reader's environment of the image-file layer is the default one.
unset VQXOUTPUTTYPE VQXMULTIFILEQUIT
mkdir "$work/try"
if ! (cd "$work/try" && VQX="$src" PATH="$bin:$PATH" bash -euo pipefail "$work/examples.sh") \
    >"$work/out.txt" 2>"$work/err.txt"; then
  echo "a README example failed; its block and the last lines of its output:"
  grep '^=== README.md line' "$work/err.txt" | tail -n 1
  tail -n 20 "$work/out.txt"
  grep -v '^=== README.md line' "$work/err.txt" | tail -n 20
  exit 1
fi

# What the README says the examples leave: path and size in bytes ("-": any).
# The sample grid is 56 x 48 x 40 = 107520 voxels; a field holds 12 bytes each.
status=0
while read -r path size; do
  [ -z "$path" ] && continue
  file="$work/try/$path"
  if [ ! -f "$file" ]; then
    echo "missing: $path"
    status=1
  elif [ "$size" != - ] && [ "$(stat -c %s "$file")" != "$size" ]; then
    echo "size of $path: $(stat -c %s "$file"), expected $size"
    status=1
  fi
done <<'FILES'
scan.img 107520
scan8.hdr 348
scan8.nii 107872
labels_on_scan2.img 126000
1mm_to_scan2.txt -
reg/field.img 1290240
reg/field_inverse.img 1290240
reg/WholeVelocity-1.img 1290240
reg/Forward-3.img 161280
reg/Backward-5.img 20160
subject_on_template.img 107520
labels_on_subject.img 107520
seg/warp.img 1290240
seg/warp_inverse.img 1290240
seg/TemplateKP-1.img 107520
seg/SubjectVelocity-1.img 1290240
implicit.img 107520
out/lab1.img 107520
out/lab2.img 107520
out/na01/na01_mirv_deform.img 1290240
out/na02/na02_mirv_deform_inverse.img 1290240
out/atlas2mean_mirv_deform_inverse.img 1290240
in_on_ref.hdr 348
in_on_ref.img 107520
in_again.img 107520
M.txt -
demons/subject_on_template.mha -
demons/seg_on_template.mha -
demons/field.mha -
demons/metricvalues.csv -
demons/TransformJacobianDeteminant.mha -
brain.img -
brain_mask.img -
brain_overlay.img -
brain_skull.img -
brain_mesh.vtk -
atlas_prior.nii -
brain2_mask.img -
nbrain.nii -
nbrain_mask.nii -
series1.img -
series2.img -
first_mask.nii -
series_real.nii -
gw/mean/Affine/Images/s1.nii.gz -
gw/mean/Bspline_Grid_4/Images/s2.nii.gz -
gw/mean/Bspline_Grid_4/MeanImages/Mean.hdr -
gw/report/InputImage/Slices/0.jpg -
gw/report/Affine/STDImages/STD.mhd -
gw/report/Affine/MeanImages/Mean.mhd -
gw/report/Affine/inv_TransformFiles/s1.niitxt -
t16_iso.img 322560
t16.img.iso 322560
t_iso.img 161280
lab.img.WMReplaced.img 107520
lab.img.WMBoundary.img 107520
lab.img.WMBoundary.img.Geodist.img 430080
lab.img.WMBoundary.img.Geodist.img.sulci.ima 215040
lab.img.WMBoundary.img.Geodist.img.sulci.dim -
lab.img.foldclear.img 107520
FILES

# reorient.m, as the grid recipe writes it, brings a scan stored in another
# axis order into one order: scan2.nii stored as coronal slices (placed by its
# sform, x reversed) and as sagittal ones (by a qform with qfac -1) gives the
# voxels and grid of scan2.nii itself, and a matrix that carries them back
# onto the stored grid voxel for voxel.
cd "$work/try" && PATH="$bin:$PATH" || exit 1
octave-cli -q --no-history --eval '
  f = fopen("scan2.nii", "r", "ieee-le"); h = fread(f, 352, "uint8=>uint8");
  v = reshape(fread(f, 60 * 70 * 30, "int16=>int16"), 60, 70, 30); fclose(f);
  stored = {"coronal", permute(flip(flip(v, 1), 3), [1 3 2]), [1 0.8 2 0.8], [0 1], [0 0 0], ...
            [-0.8 0 0 0; 0 0 0.8 0; 0 -2 0 0];
            "sagittal", flip(permute(v, [2 3 1]), 3), [-1 0.8 2 0.8], [1 0], [0.5 0.5 0.5], ...
            zeros(3, 4)};
  for s = 1:rows(stored)
    [name, w, pixdim, codes, quatern, srow] = stored{s, :};
    f = fopen(["scan2_" name ".nii"], "w", "ieee-le"); fwrite(f, h);
    fseek(f, 40); fwrite(f, [3 size(w)], "int16"); fseek(f, 76); fwrite(f, pixdim, "float32");
    fseek(f, 252); fwrite(f, codes, "int16"); fwrite(f, quatern, "float32");
    fseek(f, 280); fwrite(f, transpose(srow), "float32"); fseek(f, 352); fwrite(f, w, "int16");
    fclose(f);
    f = fopen(["scan2_" name ".raw"], "w"); fwrite(f, w, "int16"); fclose(f);
  end' || status=1
want=$(octave-cli -q --no-history reorient.m scan2.nii scan2_again.raw scan2_again.txt)
for order in coronal sagittal; do
  # dim[1..3] and pixdim[1..3]: columns, rows, planes and their voxel sizes
  set -- $(od -An -t d2 -j 42 -N 6 "scan2_$order.nii") $(od -An -t f4 -j 80 -N 12 "scan2_$order.nii")
  if ! got=$(octave-cli -q --no-history reorient.m "scan2_$order.nii" "o_$order.raw" "o_$order.txt") ||
     [ "$got" != "$want" ] || ! cmp -s "o_$order.raw" scan2_o.raw ||
     ! narrow8 "scan2_$order.raw" "scan2_$order.img" $2 $1 $3 1 >/dev/null ||
     ! makeaheader "scan2_$order.hdr" 0 $2 $1 $3 $5 $4 $6 ||
     ! vakreg -ref "scan2_$order.hdr" -in scan2.hdr -out "back_$order.hdr" -init "o_$order.txt" \
       -applyxfm -interp nearestneighbour ||
     ! cmp -s "back_$order.img" "scan2_$order.img"; then
    echo "reorient.m: scan2.nii stored as $order slices does not come back as scan2.nii ($got)"
    status=1
  fi
done

# The alignment's working directory goes with the run.
if compgen -G "$work/try/out/serialparc-work.*" >/dev/null; then
  echo "serialparc left its working directory under out/"
  status=1
fi
exit $status
