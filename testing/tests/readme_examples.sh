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
series1.img -
series2.img -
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

# The alignment's working directory goes with the run.
if compgen -G "$work/try/out/serialparc-work.*" >/dev/null; then
  echo "serialparc left its working directory under out/"
  status=1
fi
exit $status
