#!/usr/bin/env bash
# Checks that every relative link of the Markdown files under DIR (the
# guides and the README as installed, or as packaged in libmelvo-doc) leads
# to a file or folder that is there: a page compressed away or a file left
# out of the install is a dead link. Web links and anchors are not followed.
#   .ci/check_doc_links.sh DIR
set -euo pipefail
dir=${1:?usage: check_doc_links.sh DIR}
dead=0 links=0 pages=0
while IFS= read -r -d '' page; do
    pages=$((pages + 1))
    while IFS= read -r target; do
        case $target in http://* | https://* | mailto:* | '#'*) continue ;; esac
        target=${target%%#*}
        links=$((links + 1))
        if [ ! -e "$(dirname "$page")/$target" ]; then
            echo "dead link in ${page#"$dir"/}: $target"
            dead=$((dead + 1))
        fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/; s/ .*//')
done < <(find "$dir" -name '*.md' -print0)
[ "$pages" -gt 0 ] || { echo "no Markdown page under $dir"; exit 1; }
[ "$dead" -eq 0 ] || { echo "$dead dead links in $pages pages under $dir"; exit 1; }
echo "links: $links links in $pages pages under $dir, none dead"
