#!/bin/sh
# Draws the page's own pictures and the demo music of the template previews.
# The outputs are committed (frontend/public is copied into the page as is,
# resources/preview-audio is served by the hosts); run this again after
# changing a drawing. Needs rsvg-convert, ffmpeg and the Noto CJK fonts.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
public="$here/../public"
audio="$here/../../resources/preview-audio"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$public/ai-recommended-themes" "$audio"

sans="Noto Sans CJK SC"
serif="Noto Serif CJK SC"

# The sprout: two leaves on a stem, the client's mark.
sprout='<path d="M50 86 C50 66 50 56 50 44" stroke="#ffffff" stroke-width="7" stroke-linecap="round" fill="none"/>
<path d="M50 50 C30 50 18 38 17 20 C36 20 49 31 50 50 Z" fill="#ffffff"/>
<path d="M50 58 C68 58 82 46 83 27 C64 27 51 39 50 58 Z" fill="#e0fafb"/>'

cat > "$work/icon.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 100 100">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#19d3de"/><stop offset="1" stop-color="#00aab4"/></linearGradient></defs>
<rect x="2" y="2" width="96" height="96" rx="24" fill="url(#g)"/>
$sprout
</svg>
SVG
rsvg-convert -o "$public/icon.png" "$work/icon.svg"

cat > "$work/wordmark.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="240" height="64" viewBox="0 0 240 64">
<text x="0" y="44" font-family="$sans" font-weight="700" font-size="34" fill="#00aab4">青禾</text>
<text x="78" y="44" font-family="$sans" font-weight="500" font-size="30" fill="#7a7f90">Tarvo</text>
</svg>
SVG
rsvg-convert -o "$public/pellorilogo.png" "$work/wordmark.svg"

# The fall-back cover of cards without a picture: portrait, quiet, readable
# under the card's ribbon and badges.
cat > "$work/background.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="360" height="640" viewBox="0 0 360 640">
<defs><linearGradient id="b" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#dff7f8"/><stop offset="1" stop-color="#b8e9ec"/></linearGradient></defs>
<rect width="360" height="640" fill="url(#b)"/>
<circle cx="300" cy="90" r="120" fill="#ffffff" opacity="0.35"/>
<circle cx="40" cy="560" r="150" fill="#00c1cd" opacity="0.12"/>
<g transform="translate(120 250) scale(1.2)" opacity="0.9"><rect width="100" height="100" rx="24" fill="#00c1cd"/>$sprout</g>
<text x="180" y="420" text-anchor="middle" font-family="$sans" font-size="26" fill="#008f98">青禾 Tarvo</text>
</svg>
SVG
rsvg-convert -o "$work/background.png" "$work/background.svg"
ffmpeg -v error -y -i "$work/background.png" -q:v 4 "$public/background.jpg"

cat > "$work/hero.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="960" height="360" viewBox="0 0 960 360">
<defs><linearGradient id="h" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#00c1cd"/><stop offset="1" stop-color="#1b5f8f"/></linearGradient></defs>
<rect width="960" height="360" fill="url(#h)"/>
<circle cx="820" cy="60" r="220" fill="#ffffff" opacity="0.08"/>
<circle cx="120" cy="360" r="180" fill="#ffffff" opacity="0.06"/>
</svg>
SVG
rsvg-convert -o "$work/hero.png" "$work/hero.svg"
ffmpeg -v error -y -i "$work/hero.png" -q:v 4 "$public/tarvo-hero.jpg"

# The home banner: three frames in which the sprout's second leaf grows.
for n in 0 1 2; do
  scale=$(echo "0.6 0.8 1.0" | cut -d' ' -f$((n + 1)))
  cat > "$work/banner$n.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="640" height="200" viewBox="0 0 640 200">
<defs><linearGradient id="a" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#00c1cd"/><stop offset="1" stop-color="#2f7fb8"/></linearGradient></defs>
<rect width="640" height="200" rx="16" fill="url(#a)"/>
<circle cx="560" cy="30" r="120" fill="#ffffff" opacity="0.10"/>
<g transform="translate(40 50)"><rect width="100" height="100" rx="24" fill="#ffffff" opacity="0.18"/>
<path d="M50 86 C50 66 50 56 50 44" stroke="#ffffff" stroke-width="7" stroke-linecap="round" fill="none"/>
<path d="M50 50 C30 50 18 38 17 20 C36 20 49 31 50 50 Z" fill="#ffffff"/>
<g transform="translate(50 58) scale($scale) translate(-50 -58)"><path d="M50 58 C68 58 82 46 83 27 C64 27 51 39 50 58 Z" fill="#e0fafb"/></g></g>
<text x="170" y="98" font-family="$sans" font-weight="700" font-size="44" fill="#ffffff">青禾 Tarvo</text>
<text x="172" y="140" font-family="$sans" font-size="22" fill="#e0fafb">剪映预设模板下载，以及 AI 剪辑</text>
</svg>
SVG
  rsvg-convert -o "$work/banner$n.png" "$work/banner$n.svg"
done
ffmpeg -v error -y -framerate 2 -i "$work/banner%d.png" \
  -filter_complex "[0:v]split[a][b];[a]palettegen=max_colors=64[p];[b][p]paletteuse=dither=none" \
  -loop 0 "$public/tarvo-banner.gif"

# The four font themes of the key subtitles: one sample line each, drawn in
# the look the theme names.
theme() { # file, family, weight, extra attributes, label
  cat > "$work/$1.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180" viewBox="0 0 320 180">
<defs><linearGradient id="t" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3b4256"/><stop offset="1" stop-color="#1d2230"/></linearGradient></defs>
<rect width="320" height="180" rx="14" fill="url(#t)"/>
<text x="160" y="100" text-anchor="middle" font-family="$2" font-weight="$3" font-size="46" $4>重点字幕</text>
<text x="160" y="148" text-anchor="middle" font-family="$sans" font-size="18" fill="#c8f4f6">$5</text>
</svg>
SVG
  rsvg-convert -o "$public/ai-recommended-themes/$1.png" "$work/$1.svg"
}
theme ai-standard-hei "$sans" 900 'fill="#ffffff" stroke="#000000" stroke-width="2"' "标准黑"
theme ai-standard-song "$serif" 700 'fill="#fff6d8"' "标准宋"
theme ai-zhixin "$sans" 300 'fill="#7ff0f6" letter-spacing="6"' "知新体"
theme ai-youqiti "$sans" 900 'fill="#ffcf3f" stroke="#c0392b" stroke-width="5" paint-order="stroke" transform="rotate(-4 160 90)"' "油漆体"

# Demo music: a soft chord that changes every two seconds, eight seconds, mono.
ffmpeg -v error -y \
  -f lavfi -i "sine=frequency=261.63:duration=8" \
  -f lavfi -i "sine=frequency=329.63:duration=8" \
  -f lavfi -i "sine=frequency=392.00:duration=8" \
  -f lavfi -i "aevalsrc=0.25*sin(2*PI*(220+55*floor(t/2))*t)*exp(-2*mod(t\,0.5)):d=8:s=44100" \
  -filter_complex "[0][1][2][3]amix=inputs=4:normalize=1,volume=0.8,afade=t=in:d=0.3,afade=t=out:st=7.5:d=0.5" \
  -ac 1 -ar 44100 -c:a libmp3lame -b:a 48k "$audio/tarvo-preview-demo.mp3"
