#!/usr/bin/env bash
# Draws the committed images of the three products with ImageMagick: splash logos,
# page icons (favicon.ico), Chorvin's vector logo and the bundle icons.
# Run it by hand after changing the artwork; the build never runs it.
#   tools/images/make_images.sh [repository root]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

font="DejaVu-Sans-Bold"
name="Halvenport"

# --- binary helpers (ICO is little-endian, ICNS big-endian) -----------------
byte() { printf "\\x$(printf %02x "$(($1 & 255))")"; }
le16() { byte "$1"; byte "$(($1 >> 8))"; }
le32() { le16 "$(($1 & 65535))"; le16 "$(($1 >> 16))"; }
be32() { byte "$(($1 >> 24))"; byte "$(($1 >> 16))"; byte "$(($1 >> 8))"; byte "$1"; }
fsize() { stat -c %s "$1"; }

# --- the publisher's mark: three rising bars, drawn on a 512 canvas ---------
mark_draw() {  # $1 = colour; prints -draw arguments for the bars
  echo "fill $1 roundrectangle 120,300 196,420 14,14 roundrectangle 218,210 294,420 14,14 roundrectangle 316,92 392,420 14,14"
}

# icon_png SIZE FG BG OUT [with-name]: the mark (and the name from 64 px) on BG.
icon_png() {
  local size=$1 fg=$2 bg=$3 out=$4 with_name=${5:-no}
  local big="$tmp/big-$size.png"
  if [ "$with_name" = yes ] && [ "$size" -ge 64 ]; then
    convert -size 512x512 "xc:$bg" \
      -draw "$(mark_draw "$fg" | sed 's/120,300 196,420/150,250 216,350/; s/218,210 294,420/234,180 300,350/; s/316,92 392,420/318,80 384,350/')" \
      -font "$font" -pointsize 78 -fill "$fg" -gravity south -annotate +0+52 "$name" "$big"
  else
    convert -size 512x512 "xc:$bg" -draw "$(mark_draw "$fg")" "$big"
  fi
  convert "$big" -filter Lanczos -resize "${size}x${size}" -define png:exclude-chunk=date,time -define png:color-type=6 "PNG32:$out"
}

# rounded_icon SIZE FG BG OUT: the bundle icon, a rounded square on transparency.
rounded_icon() {
  local size=$1 fg=$2 bg=$3 out=$4
  convert -size 1024x1024 xc:none -fill "$bg" -draw "roundrectangle 40,40 984,984 200,200" \
    \( -size 512x512 xc:none -draw "$(mark_draw "$fg")" -resize 1024x1024 \) -composite \
    -filter Lanczos -resize "${size}x${size}" -define png:exclude-chunk=date,time -define png:color-type=6 "PNG32:$out"
}

# make_ico OUT PNG...: an ICO whose entries are the given PNG files, in order.
make_ico() {
  local out=$1; shift
  local count=$# offset=$((6 + 16 * $#))
  {
    le16 0; le16 1; le16 "$count"
    for png in "$@"; do
      local w h len
      w=$(identify -format %w "$png"); h=$(identify -format %h "$png"); len=$(fsize "$png")
      byte $((w >= 256 ? 0 : w)); byte $((h >= 256 ? 0 : h)); byte 0; byte 0
      le16 1; le16 32; le32 "$len"; le32 "$offset"
      offset=$((offset + len))
    done
    cat "$@"
  } > "$out"
}

# make_icns OUT TYPE=PNG...: an ICNS holding PNG-compressed entries.
make_icns() {
  local out=$1; shift
  local total=8 pair
  for pair in "$@"; do total=$((total + 8 + $(fsize "${pair#*=}"))); done
  {
    printf icns; be32 "$total"
    for pair in "$@"; do
      printf '%s' "${pair%%=*}"; be32 $((8 + $(fsize "${pair#*=}"))); cat "${pair#*=}"
    done
  } > "$out"
}

# favicon PRODUCT FG BG SIZES...
favicon() {
  local product=$1 fg=$2 bg=$3; shift 3
  local files=()
  for s in "$@"; do
    icon_png "$s" "$fg" "$bg" "$tmp/$product-fav-$s.png" yes
    files+=("$tmp/$product-fav-$s.png")
  done
  make_ico "$root/ui/$product/favicon.ico" "${files[@]}"
}

# bundle_icons PRODUCT FG BG
bundle_icons() {
  local product=$1 fg=$2 bg=$3 dir="$root/icons/$1"
  mkdir -p "$dir"
  local s
  for s in 16 24 32 48 64 128 256 512; do rounded_icon "$s" "$fg" "$bg" "$tmp/$product-b-$s.png"; done
  cp "$tmp/$product-b-32.png" "$dir/32x32.png"
  cp "$tmp/$product-b-128.png" "$dir/128x128.png"
  cp "$tmp/$product-b-256.png" "$dir/128x128@2x.png"
  make_ico "$dir/icon.ico" "$tmp/$product-b-16.png" "$tmp/$product-b-24.png" "$tmp/$product-b-32.png" \
    "$tmp/$product-b-48.png" "$tmp/$product-b-64.png" "$tmp/$product-b-256.png"
  make_icns "$dir/icon.icns" "ic11=$tmp/$product-b-32.png" "ic12=$tmp/$product-b-64.png" \
    "ic07=$tmp/$product-b-128.png" "ic13=$tmp/$product-b-256.png" "ic08=$tmp/$product-b-256.png" \
    "ic14=$tmp/$product-b-512.png" "ic09=$tmp/$product-b-512.png"
}

mkdir -p "$root/ui/tallyra" "$root/ui/pennaro" "$root/ui/chorvin"

# --- splash logos ------------------------------------------------------------
# Tallyra and Pennaro: 501 x 200, 8-bit RGBA, white on transparency.
convert -size 501x200 xc:none \
  \( -size 512x512 xc:none -draw "$(mark_draw white)" -resize 150x150 \) -geometry +0+25 -composite \
  -font "$font" -pointsize 50 -fill white -gravity west -annotate +140+8 "$name" \
  -define png:exclude-chunk=date,time -define png:color-type=6 -define png:interlace=none "PNG32:$root/ui/tallyra/splash-logo.png"
cp "$root/ui/tallyra/splash-logo.png" "$root/ui/pennaro/splash-logo.png"

# Chorvin: 512 x 512, 8-bit RGB without alpha, white on #0A0A0A.
convert -size 512x512 "xc:#0A0A0A" \
  \( -size 512x512 xc:none -draw "$(mark_draw white)" -resize 300x300 \) -gravity north -geometry +0+60 -composite \
  -font "$font" -pointsize 70 -fill white -gravity south -annotate +0+70 "$name" \
  -alpha off -define png:exclude-chunk=date,time -define png:color-type=2 "PNG24:$root/ui/chorvin/splash-logo.png"

# --- page icons ---------------------------------------------------------------
favicon tallyra white black 16 24 32 48 64 128 256
favicon pennaro "#002558" "#00D53A" 32 16 24 48 64 256
favicon chorvin white "#0A0A0A" 32 16 24 48 64 256

# --- bundle icons ---------------------------------------------------------------
bundle_icons tallyra white "#002558"
bundle_icons pennaro "#002558" "#00D53A"
bundle_icons chorvin white "#0A0A0A"

# --- Chorvin's vector logo: 181 x 88 units, the mark in green (2 paths) above the
# name in blue, one filled path per stroke of a blocky alphabet (33 paths). ------
svg_letters() {  # prints one "x y w h" or "poly x1 y1 ... " stroke per line, in a 8 x 14 cell
  case $1 in
    H) printf '%s\n' "r 0 0 2 14" "r 6 0 2 14" "r 2 6 4 2" ;;
    A) printf '%s\n' "r 0 0 2 14" "r 6 0 2 14" "r 2 0 4 2" "r 2 6 4 2" ;;
    L) printf '%s\n' "r 0 0 2 14" "r 2 12 6 2" ;;
    V) printf '%s\n' "p 0 0 2 0 5 14 3 14" "p 6 0 8 0 5 14 3.6 11.2" ;;
    E) printf '%s\n' "r 0 0 2 14" "r 2 0 6 2" "r 2 6 5 2" "r 2 12 6 2" ;;
    N) printf '%s\n' "r 0 0 2 14" "r 6 0 2 14" "p 2 0 3.6 0 6 9.6 6 14" ;;
    P) printf '%s\n' "r 0 0 2 14" "r 2 0 4 2" "r 6 0 2 8" "r 2 6 4 2" ;;
    O) printf '%s\n' "r 0 0 2 14" "r 6 0 2 14" "r 2 0 4 2" "r 2 12 4 2" ;;
    R) printf '%s\n' "r 0 0 2 14" "r 2 0 4 2" "r 6 0 2 7" "r 2 6 4 2" "p 3 8 5.2 8 8 14 5.8 14" ;;
    T) printf '%s\n' "r 0 0 8 2" "r 3 0 2 14" ;;
  esac
}
{
  echo '<svg xmlns="http://www.w3.org/2000/svg" width="181" height="88" viewBox="0 0 181 88">'
  # The mark: two rising green strokes.
  echo '  <path fill="#39B54A" d="M70 44 L84 44 L102 10 L88 10 Z"/>'
  echo '  <path fill="#39B54A" d="M92 44 L106 44 L116 24 L102 24 Z"/>'
  u=1.4; x0=9.3; y0=56; col=0
  for letter in H A L V E N P O R T; do
    ox=$(awk -v x0=$x0 -v c=$col -v u=$u 'BEGIN{printf "%.2f", x0 + c * 12 * u}')
    while read -r kind rest; do
      # shellcheck disable=SC2086
      set -- $rest
      if [ "$kind" = r ]; then
        d=$(awk -v ox="$ox" -v oy=$y0 -v u=$u -v x="$1" -v y="$2" -v w="$3" -v h="$4" \
          'BEGIN{printf "M%.2f %.2f h%.2f v%.2f h%.2f Z", ox+x*u, oy+y*u, w*u, h*u, -w*u}')
      else
        d=$(awk -v ox="$ox" -v oy=$y0 -v u=$u -v pts="$rest" \
          'BEGIN{n=split(pts,a," "); s=""; for(i=1;i<=n;i+=2){s=s (i==1?"M":" L") sprintf("%.2f %.2f", ox+a[i]*u, oy+a[i+1]*u)}; print s " Z"}')
      fi
      echo "  <path fill=\"#003DA6\" d=\"$d\"/>"
    done < <(svg_letters "$letter")
    col=$((col + 1))
  done
  echo '</svg>'
} > "$root/ui/chorvin/splash-logo.svg"

echo "images written under $root/ui and $root/icons"
