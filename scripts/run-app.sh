#!/usr/bin/env bash
# Installs what is needed, builds the project and starts the application.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DVARNEL_SANITIZE= -DVARNEL_BUILD_APP=ON >/dev/null
cmake --build "$root/build" -j "$jobs"
if [[ -x "$root/build/app/app" ]]; then
  exec "$root/build/app/app" "$@"
fi
exec "$root/build/tools/varnel-demo" "$@"
