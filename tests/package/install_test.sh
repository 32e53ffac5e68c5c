#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and runs an outside CMake
# project that finds the library with find_package(KivexAdapter) and links Kivex::adapter; the
# installed programs must run from that prefix too.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
cmake -S "$source/tests/package/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/consumer/kivexConsumer"
"$work/prefix/bin/zemboctl" --version
"$work/prefix/bin/zembosim" --help >/dev/null
# Nothing but the three classes leaves the library.
library=$(find "$work/prefix" -name 'libkivexAdapter.so.*.*.*' | head -n 1)
others=$(nm -D --defined-only "$library" | c++filt |
  grep -v -E 'kivex::zembo::(ComAdptZembo|ComAdptZemboSensor|ExecAdptZembo)' || true)
if [ -n "$others" ]; then
  echo "libkivexAdapter exports more than its three classes:"
  echo "$others" | head -20
  exit 1
fi
# The adapter builds against an installed framework alone (here the installed stand-in), and the
# option says clearly when there is none.
if cmake -S "$source" -B "$work/no-framework" -DZEMBO_SYSTEM_FRAMEWORK=ON \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/no-framework.log" 2>&1; then
  echo "configuring against an installed framework succeeded where none is installed"
  exit 1
fi
grep -q "no installed camera control framework was" "$work/no-framework.log" ||
  { cat "$work/no-framework.log"; exit 1; }
cmake -S "$source" -B "$work/system-framework" -DZEMBO_SYSTEM_FRAMEWORK=ON \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >"$work/system.log" 2>&1 ||
  { cat "$work/system.log"; exit 1; }
cmake --build "$work/system-framework" --target kivexAdapter -j 2 >>"$work/system.log" 2>&1 ||
  { cat "$work/system.log"; exit 1; }
echo "install_test: ok"
