#!/bin/sh
# Every exported function of the engine's header is in the library under its
# plain name, with C linkage.
set -eu
header=$1
library=$2
missing=0
for name in $(grep -o 'zorv_sip_[a-z_]*(' "$header" | tr -d '(' | sort -u); do
    if ! nm -g --defined-only "$library" | grep -qE " T $name\$"; then
        echo "not exported: $name"
        missing=1
    fi
done
count=$(grep -o 'zorv_sip_[a-z_]*(' "$header" | sort -u | wc -l)
echo "checked $count functions"
[ "$count" -eq 21 ] && [ "$missing" -eq 0 ]
