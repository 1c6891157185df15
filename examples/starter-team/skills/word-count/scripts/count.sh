#!/usr/bin/env bash
# Counts the characters of a Markdown file without headings, markup and white space.
set -euo pipefail
file=${1:?usage: count.sh FILE}
if [ ! -f "$file" ]; then
  echo "找不到文件: $file" >&2
  exit 1
fi
n=$(grep -v '^#' "$file" | sed 's/[*_`>#-]//g' | tr -d '[:space:]' | wc -m)
echo "$(basename "$file"): $n 字（不含标题与空白）"
