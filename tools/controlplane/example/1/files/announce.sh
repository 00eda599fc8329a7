#!/bin/sh
# Runs when the site resource is created: reports what it finds.
root=$(cd "$(dirname "$0")/../.." && pwd)
echo "demo site installed under $root: $(cat "$root/etc/demo/site.conf")"
