#!/usr/bin/env bash
# Renders the screen pictures and the spinner strip from the sources in this folder:
#   image<n>.svg  one template per picture; <!--@PARTS@--> and <!--@TEXT@--> mark
#                 where the shared shapes and the wrapped text go
#   parts.svg     the shapes every picture shares (device, finger, computer, badges)
#   texts.txt     every word, both editions
#   spinner.svg   one spinner frame; the script turns it 12 degrees per frame
# Results: ../pictures/IMAGE<n>_PL.jpg and _EN.jpg (640 x 400) and
# ../spinner/SPINNER.png (30 frames of 64 x 64 side by side). They are committed,
# so the build needs none of these tools; run this by hand after changing a source.
#
# Needs rsvg-convert (librsvg2-bin), ImageMagick 6 and fonts-dejavu-core.
# Usage: resources/art/render.sh [--keep DIR]   (--keep leaves the generated SVGs in DIR)
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true   # '&' in replacements stays literal
export LC_ALL=C.UTF-8

here=$(cd "$(dirname "$0")" && pwd)
pictures_dir=$here/../pictures
spinner_dir=$here/../spinner
keep=""
if [ "${1:-}" = "--keep" ]; then keep=${2:?--keep needs a folder}; fi

font_regular=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
font_bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
for tool in rsvg-convert convert compare; do
  command -v "$tool" >/dev/null || { echo "render.sh: $tool is missing" >&2; exit 1; }
done
for f in "$font_regular" "$font_bold"; do
  [ -f "$f" ] || { echo "render.sh: font $f is missing (fonts-dejavu-core)" >&2; exit 1; }
done

# ---- palette and text layout --------------------------------------------------------
background='#F4F7FA'     # whole picture; the free band at the bottom stays this colour
head_colour='#102A43'
body_colour='#243B53'
label_colour='#333333'   # the window's error-code label, drawn over the free band
column_x=300             # text column: x 300..628
column_width=328
area_top=20              # text is centred vertically in y 20..326
area_bottom=326
head_size=26; head_leading=32
body_size=20; body_leading=26
head_gap=14              # between the main line and the first paragraph
para_gap=8               # between paragraphs
pictures=(1 2 3 4 5 6 8 11 12)
band_pictures=" 2 3 4 5 11 "   # keep y 336..400 plain: spinner or error label there

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- contrast (WCAG relative luminance) ---------------------------------------------
contrast() {  # contrast <#RRGGBB> <#RRGGBB>: prints the ratio
  local a=${1#\#} b=${2#\#}
  awk -v r1=$((16#${a:0:2})) -v g1=$((16#${a:2:2})) -v b1=$((16#${a:4:2})) \
      -v r2=$((16#${b:0:2})) -v g2=$((16#${b:2:2})) -v b2=$((16#${b:4:2})) '
    function ch(v) { v = v / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ^ 2.4 }
    function lum(r, g, b) { return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b) }
    BEGIN { x = lum(r1, g1, b1); y = lum(r2, g2, b2); if (x < y) { t = x; x = y; y = t }
      printf "%.2f\n", (x + 0.05) / (y + 0.05) }'
}
for c in "$head_colour" "$body_colour" "$label_colour"; do
  r=$(contrast "$c" "$background")
  awk -v r="$r" 'BEGIN { exit !(r >= 4.5) }' || { echo "render.sh: $c on $background is only $r:1" >&2; exit 1; }
done

# ---- text measuring and wrapping ----------------------------------------------------
declare -A width_cache
text_width() {  # text_width <font file> <size> <text>: advance width in pixels
  local key="$1|$2|$3"
  if [ -z "${width_cache[$key]:-}" ]; then
    width_cache[$key]=$(convert -density 72 -font "$1" -pointsize "$2" label:"$3" -format '%w' info:)
  fi
  printf '%s' "${width_cache[$key]}"
}

nbsp=$'\u00a0'
# Wraps <text> to the column; prints one line per output line. A one-letter word
# ("i", "z", "a", "w") is tied to the word after it, as Polish typesetting asks,
# a number to its unit ("30 sekund"), a lone mark to the word before it ("Dalej >");
# the last two words of a text of four
# or more stay together (unless the last is tied already), so no line holds a
# single word at the end.
wrap() {  # wrap <font file> <size> <text>
  local font=$1 size=$2 text=$3 line="" word candidate width
  text=$(sed -E "s/(^| )([[:alpha:]]) /\1\2${nbsp}/g; s/(^| )([[:alpha:]]) /\1\2${nbsp}/g; s/([0-9]) /\1${nbsp}/g; s/ ([^[:alnum:][:space:]]+)( |$)/${nbsp}\1\2/g" <<<"$text")
  # Pango and ImageMagick measure a little differently: keep 2 % in hand.
  local limit=$((column_width * 98 / 100))
  local words
  read -ra words <<<"$text"
  if [ "${#words[@]}" -ge 4 ] && [[ ${words[-1]} != *$nbsp* ]]; then
    words[-2]="${words[-2]}$nbsp${words[-1]}"
    unset 'words[-1]'
  fi
  for word in "${words[@]}"; do
    candidate=${line:+$line }$word
    width=$(text_width "$font" "$size" "${candidate//$nbsp/ }")
    if [ -n "$line" ] && [ "$width" -gt "$limit" ]; then
      printf '%s\n' "$line"
      line=$word
    else
      line=$candidate
    fi
  done
  [ -z "$line" ] || printf '%s\n' "$line"
}

xml_escape() {
  local s=$1
  s=${s//&/&amp;}; s=${s//</&lt;}; s=${s//>/&gt;}; s=${s//\"/&quot;}
  printf '%s' "${s//$nbsp/ }"
}

# ---- the texts ----------------------------------------------------------------------
declare -A head body
while IFS= read -r raw || [ -n "$raw" ]; do
  case "$raw" in ''|'#'*) continue ;; esac
  read -r name lang role text <<<"$raw"
  key="$name.$lang"
  case "$role" in
    head) head[$key]=$text ;;
    body) body[$key]+="${body[$key]:+$'\n'}$text" ;;
    *) echo "render.sh: texts.txt: unknown role '$role' in: $raw" >&2; exit 1 ;;
  esac
done < "$here/texts.txt"

# Builds the SVG text block for one picture and edition.
text_block() {  # text_block <key>
  local key=$1 lines=() sizes=() gaps=() l para first=1
  [ -n "${head[$key]:-}" ] || { echo "render.sh: no head text for $key" >&2; exit 1; }
  while IFS= read -r l; do lines+=("$l"); sizes+=(head); gaps+=(0); done \
    < <(wrap "$font_bold" "$head_size" "${head[$key]}")
  while IFS= read -r para; do
    local gap=$para_gap
    if [ $first = 1 ]; then gap=$head_gap; first=0; fi
    while IFS= read -r l; do lines+=("$l"); sizes+=(body); gaps+=("$gap"); gap=0; done \
      < <(wrap "$font_regular" "$body_size" "$para")
  done <<<"${body[$key]:-}"

  local height=0 i
  for i in "${!lines[@]}"; do
    if [ "${sizes[$i]}" = head ]; then height=$((height + head_leading)); else height=$((height + body_leading)); fi
    height=$((height + gaps[i]))
  done
  local room=$((area_bottom - area_top))
  if [ "$height" -gt "$room" ]; then
    echo "render.sh: text of $key is $height px high; only $room px fit" >&2; exit 1
  fi
  local top=$((area_top + (room - height) / 2)) leading size weight colour
  printf '<g font-family="DejaVu Sans">\n'
  for i in "${!lines[@]}"; do
    top=$((top + gaps[i]))
    if [ "${sizes[$i]}" = head ]; then
      leading=$head_leading; size=$head_size; weight=bold; colour=$head_colour
    else
      leading=$body_leading; size=$body_size; weight=normal; colour=$body_colour
    fi
    # Baseline: the line box's top plus the font's ascent, centred in the leading.
    local baseline=$((top + (leading - size) / 2 + size * 93 / 100))
    printf '  <text x="%d" y="%d" font-size="%d" font-weight="%s" fill="%s">%s</text>\n' \
      "$column_x" "$baseline" "$size" "$weight" "$colour" "$(xml_escape "${lines[$i]}")"
    top=$((top + leading))
  done
  printf '</g>\n'
}

parts=$(sed -n '/<!--BEGIN PARTS-->/,/<!--END PARTS-->/p' "$here/parts.svg")
[ -n "$parts" ] || { echo "render.sh: parts.svg has no PARTS block" >&2; exit 1; }

# ---- the pictures -------------------------------------------------------------------
mkdir -p "$pictures_dir"
for n in "${pictures[@]}"; do
  template=$(<"$here/image$n.svg")
  case "$template" in *'<!--@PARTS@-->'*'<!--@TEXT@-->'*) ;; *)
    echo "render.sh: image$n.svg lacks the @PARTS@ or @TEXT@ marker" >&2; exit 1 ;; esac
  for lang in PL EN; do
    svg=${template/<!--@PARTS@-->/$parts}
    svg=${svg/<!--@TEXT@-->/$(text_block "IMAGE$n.$lang")}
    printf '%s\n' "$svg" > "$work/IMAGE${n}_$lang.svg"
    rsvg-convert -w 640 -h 400 -b "$background" "$work/IMAGE${n}_$lang.svg" -o "$work/IMAGE${n}_$lang.png"
    convert "$work/IMAGE${n}_$lang.png" -background "$background" -flatten -strip \
      -sampling-factor 1x1 -quality 92 "JPEG:$pictures_dir/IMAGE${n}_$lang.jpg"
    if [[ $band_pictures == *" $n "* ]]; then
      # Pixels of the band that differ from the background by more than 2 %.
      convert "$pictures_dir/IMAGE${n}_$lang.jpg" -crop 640x64+0+336 +repage "$work/band.png"
      convert -size 640x64 "xc:$background" "$work/plain.png"
      stray=$(compare -metric AE -fuzz 2% "$work/band.png" "$work/plain.png" null: 2>&1 || true)
      if [ "$stray" != 0 ]; then
        echo "render.sh: IMAGE${n}_$lang: $stray pixels drawn in the band y 336..400" >&2
        exit 1
      fi
    fi
    echo "IMAGE${n}_$lang.jpg"
  done
done

# ---- the spinner --------------------------------------------------------------------
mkdir -p "$spinner_dir"
spinner=$(<"$here/spinner.svg")
frames=()
for i in $(seq 0 29); do
  frame=$(printf '%s/spinner-%02d' "$work" "$i")
  printf '%s\n' "${spinner//rotate(0 32 32)/rotate($((i * 12)) 32 32)}" > "$frame.svg"
  rsvg-convert -w 64 -h 64 "$frame.svg" -o "$frame.png"
  frames+=("$frame.png")
done
convert "${frames[@]}" -background none +append +repage -strip "PNG32:$spinner_dir/SPINNER.png"
echo "SPINNER.png"

if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work"/*.svg "$keep"/; fi
