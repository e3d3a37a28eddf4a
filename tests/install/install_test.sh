#!/usr/bin/env bash
# The installed Parlen as a user of the machine gets it.
#   prefix:  `cmake --install` with DESTDIR under the configured prefix, then into a home prefix
#            (~/.local of a scratch home);
#   package: `cpack -G DEB` in the build folder, lintian on the package, `dpkg-deb -x` into a
#            scratch root.
# Each tree's layout is checked (run paths, resources, menu entry, icons, AppStream data, manual
# page, documents), then it runs as an ordinary user who cannot reach the build tree nor the
# dependency cache: nobody through runuser when the tests run as root, the running user inside
# bwrap with both hidden otherwise. It prints its help, lists and transcribes a tiny model, and
# the desktop app starts under Xvfb from the installed menu entry's Exec, shows its window and
# writes its autostart entry. An installed tree without its resources must not start.
#
# usage: install_test.sh prefix|package BUILD_DIR FIXTURE_WRITER DEPS_CACHE
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
fixture_writer=$3
cache=$4
version=0.3.1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $(date +%T) $*"; }

scratch=$(mktemp -d /tmp/parlen-install-XXXXXX)
chmod 755 "$scratch"
run_dir=$scratch/run
background=()
# The processes this test started as the user: all carry its runtime folder, the ones the
# session bus started on demand (the keyring, the accessibility bus) and a parlen left by a
# failed check included; runuser and bwrap do not take them down with them.
user_processes() {
  local p
  for p in /proc/[0-9]*; do
    grep -qzxF "XDG_RUNTIME_DIR=$run_dir" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local pid i
  for pid in $(user_processes); do kill "$pid" 2>/dev/null || true; done
  for i in $(seq 50); do
    [ -z "$(user_processes)" ] && break
    sleep 0.1
  done
  for pid in $(user_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${background[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- the ordinary user -------------------------------------------------------------------------

home=$scratch/home
mkdir -p "$home" "$run_dir"
chmod 700 "$run_dir"
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  chown -R nobody: "$home" "$run_dir"
else
  user=$(id -un)
  command -v bwrap >/dev/null || fail "bwrap (package bubblewrap) is needed to hide the build tree"
fi
user_path=/usr/bin:/bin
display=""
bus=""

# Runs a command as the ordinary user with nothing but its own environment (and, once started,
# the display and the session bus). hide_build=0 leaves the build tree in sight (the cache stays
# out of reach).
hide_build=1
as_user() {
  local env=(HOME="$home" PATH="$user_path" XDG_RUNTIME_DIR="$run_dir" LANG=C.UTF-8 NO_AT_BRIDGE=1)
  [ -n "$display" ] && env+=(DISPLAY="$display")
  [ -n "$bus" ] && env+=(DBUS_SESSION_BUS_ADDRESS="$bus")
  if [ "$user" = nobody ]; then
    # Root's home, the cache in it included, is closed to nobody.
    runuser -u nobody -- env -i "${env[@]}" "$@"
  else
    local hide=(--tmpfs "$cache")
    [ "$hide_build" = 1 ] && hide+=(--tmpfs "$build")
    bwrap --dev-bind / / "${hide[@]}" --chdir / -- env -i "${env[@]}" "$@"
  fi
}

# The user's data folder with the tiny model in it.
data=$home/.local/share/com.parlen.desktop
"$fixture_writer" "$scratch" || fail "the tiny model could not be written"
chmod 644 "$scratch/tiny-whisper.gguf" "$scratch/tone.wav"
put_model() {
  mkdir -p "$data/models"
  cp "$scratch/tiny-whisper.gguf" "$data/models/"
  [ "$user" = nobody ] && chown -R nobody: "$home"
  return 0
}

# --- layout ------------------------------------------------------------------------------------

# readelf's run path of FILE ("" when it has none), and whether it has an old-style RPATH.
run_path() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
has_rpath() { [[ $(readelf -d "$1") == *"(RPATH)"* ]]; }

# check_layout PREFIX EXEC: the tree under PREFIX, its menu entry's Exec line being EXEC.
check_layout() {
  local prefix=$1 exec=$2 f size
  step "layout under $prefix"
  [ -x "$prefix/bin/parlen" ] || fail "no executable $prefix/bin/parlen"
  [ "$(run_path "$prefix/bin/parlen")" = '$ORIGIN/../lib/parlen' ] ||
    fail "bin/parlen's run path is '$(run_path "$prefix/bin/parlen")', not \$ORIGIN/../lib/parlen"
  has_rpath "$prefix/bin/parlen" && fail "bin/parlen carries an RPATH"
  # bin/parlen is the launcher; the application it loads needs the private libraries beside it.
  local program=$prefix/lib/parlen/libparlen_program.so
  [ -f "$program" ] || fail "no lib/parlen/libparlen_program.so"
  [ "$(run_path "$program")" = '$ORIGIN' ] ||
    fail "lib/parlen/libparlen_program.so's run path is '$(run_path "$program")', not \$ORIGIN"
  has_rpath "$program" && fail "lib/parlen/libparlen_program.so carries an RPATH"
  for f in libtranscribe.so.0 libonnxruntime.so.1; do
    [ -f "$prefix/lib/parlen/$f" ] || fail "no lib/parlen/$f"
    [[ $(readelf -d "$program") == *"(NEEDED)"*"[$f]"* ]] || fail "lib/parlen/libparlen_program.so does not need $f"
    [ -z "$(run_path "$prefix/lib/parlen/$f")" ] || fail "lib/parlen/$f has the run path $(run_path "$prefix/lib/parlen/$f")"
    has_rpath "$prefix/lib/parlen/$f" && fail "lib/parlen/$f carries an RPATH"
  done
  [ -e "$prefix/lib/parlen/libtranscribe.so" ] && fail "lib/parlen holds the link name libtranscribe.so"

  # Every file the build tree's program reads, but the compiled-in catalog and the desktop files.
  local resources=$prefix/share/parlen/resources count=0
  while IFS= read -r f; do
    cmp -s "$build/resources/$f" "$resources/$f" || fail "resource $f missing or different in $resources"
    count=$((count + 1))
  done < <(cd "$build/resources" && find . -type f ! -path './catalog/*' ! -path './linux/*' | sed 's|^\./||')
  [ "$count" -ge 10 ] || fail "only $count resources in the build tree"
  for f in marimba_start.wav marimba_stop.wav pop_start.wav pop_stop.wav tray_idle.png \
    models/silero_vad_v4.onnx icons/hicolor/48x48/apps/parlen.png; do
    [ -f "$resources/$f" ] || fail "resource $f not installed"
  done
  [ -e "$resources/catalog" ] && fail "the catalog, compiled into the program, was installed"

  local entry=$prefix/share/applications/parlen.desktop
  [ -f "$entry" ] || fail "no menu entry $entry"
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
  grep -qxF "Exec=$exec" "$entry" || fail "$entry: Exec is '$(grep '^Exec=' "$entry")', not '$exec'"
  grep -qx "Icon=parlen" "$entry" || fail "$entry names no icon parlen"
  # KWin grants its fake input (paste chords and typing on KDE Plasma) only to programs whose entry asks.
  grep -qx "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input" "$entry" ||
    fail "$entry does not ask KWin for its fake input"
  for size in $(ls "$build/resources/icons/hicolor"); do
    cmp -s "$build/resources/icons/hicolor/$size/apps/parlen.png" "$prefix/share/icons/hicolor/$size/apps/parlen.png" ||
      fail "no icon share/icons/hicolor/$size/apps/parlen.png"
  done
  appstreamcli validate --no-net "$prefix/share/metainfo/com.parlen.desktop.metainfo.xml" ||
    fail "appstreamcli refuses the metainfo file"

  local man=$prefix/share/man/man1/parlen.1.gz page
  [ -f "$man" ] || fail "no manual page $man"
  page=$(zcat "$man")
  grep -q '^\.SH OPTIONS' <<<"$page" || fail "$man is no manual page"
  grep -qF 'transcribe\-file' <<<"$page" || fail "$man lacks the options"
  grep -qF "parlen $version" <<<"$page" || fail "$man lacks the version"

  local doc=$prefix/share/doc/parlen
  for f in "Files: usr/lib/parlen/libonnxruntime.so.1" "The ggml authors" "Microsoft Corporation" \
    "License: MIT" "Permission is hereby granted"; do
    grep -qF "$f" "$doc/copyright" || fail "the copyright file lacks '$f'"
  done
  [[ $(zcat "$doc/changelog.gz") == "parlen ($version) "* ]] || fail "changelog.gz has no entry of $version"
  [[ $(zcat "$doc/onnxruntime-third-party-notices.txt.gz") == *"THIRD PARTY SOFTWARE NOTICES"* ]] ||
    fail "ONNX Runtime's notices are missing"
  # gzip -9n: maximum compression flag, no file name, no time.
  for f in "$doc/changelog.gz" "$man"; do
    local header
    header=$(od -An -tu1 -N9 "$f" | tr -s ' ')
    [ "$header" = " 31 139 8 0 0 0 0 0 2" ] || fail "$f is not compressed with gzip -9n (header$header)"
  done
}

# --- running it --------------------------------------------------------------------------------

# check_commands PARLEN: the command line of the installed program at PARLEN (a path, or a name
# looked up on the user's PATH).
check_commands() {
  local parlen=$1 out status
  step "command line of $parlen as $user"
  put_model
  out=$(as_user "$parlen" --help) || fail "$parlen --help failed: $out"
  grep -q -- "--transcribe-file" <<<"$out" || fail "$parlen --help shows no options: $out"
  status=0
  as_user "$parlen" --version >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$parlen --version ended with $status, not 2 (no version option)"
  out=$(as_user "$parlen" --list-models --json) || fail "$parlen --list-models failed"
  python3 -c 'import json,sys; m=[x for x in json.loads(sys.argv[1]) if x["id"]=="tiny-whisper"]; sys.exit(0 if m and m[0]["is_downloaded"] else 1)' "$out" ||
    fail "--list-models does not list tiny-whisper as downloaded: $out"
  out=$(as_user "$parlen" --transcribe-file "$scratch/tone.wav" --model tiny-whisper --json 2>"$scratch/transcribe.err") ||
    fail "--transcribe-file failed: $(cat "$scratch/transcribe.err")"
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r["model"]=="tiny-whisper" and isinstance(r["text"],str) and r["audio_secs"]==1.5 else 1)' "$out" ||
    fail "--transcribe-file gave $out"
}

start_desktop() {
  [ -n "$display" ] && return 0
  step "Xvfb and a session bus for $user"
  Xvfb -displayfd 9 -nolisten tcp -screen 0 1280x800x24 9>"$scratch/display" 2>"$scratch/xvfb.log" &
  background+=($!)
  local i
  for i in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
  done
  [ -s "$scratch/display" ] || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
  display=:$(tr -d '\n' <"$scratch/display")
  as_user dbus-daemon --session --nofork --address="unix:path=$run_dir/bus" >"$scratch/bus.log" 2>&1 &
  background+=($!)
  for i in $(seq 100); do
    [ -S "$run_dir/bus" ] && break
    sleep 0.1
  done
  [ -S "$run_dir/bus" ] || fail "dbus-daemon did not start: $(cat "$scratch/bus.log")"
  bus=unix:path=$run_dir/bus
}

# The visible main window's id, or nothing.
main_window() {
  local ids
  ids=$(DISPLAY=$display xdotool search --onlyvisible --name '^Parlen$' 2>/dev/null || true)
  echo "${ids%%$'\n'*}"
}

# check_desktop_start ENTRY EXE PREFIX: starts the desktop app as the menu does, from ENTRY's Exec;
# the window's process must be EXE, its libraries those of PREFIX/lib/parlen, its icon shown, and
# the autostart entry it writes must start EXE.
check_desktop_start() {
  local entry=$1 exe=$2 prefix=$3 window="" pid i
  step "desktop app from $entry as $user"
  start_desktop
  put_model
  rm -rf "$home/.config/autostart"
  printf '{"settings":{"autostart_enabled":true}}' >"$data/settings_store.json"
  [ "$user" = nobody ] && chown nobody: "$data/settings_store.json"
  as_user gio launch "$entry" || fail "gio launch $entry failed"
  for i in $(seq 600); do
    window=$(main_window)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window of Parlen appeared; log: $(cat "$data/logs/parlen.log" 2>/dev/null)"
  pid=$(DISPLAY=$display xdotool getwindowpid "$window")
  [ "$(readlink "/proc/$pid/exe")" = "$exe" ] || fail "the window belongs to $(readlink "/proc/$pid/exe"), not $exe"
  [ "$(stat -c %U "/proc/$pid")" = "$user" ] || fail "parlen runs as $(stat -c %U "/proc/$pid"), not $user"
  for f in libtranscribe.so.0 libonnxruntime.so.1; do
    grep -q " $prefix/lib/parlen/$f" "/proc/$pid/maps" ||
      fail "parlen did not load $prefix/lib/parlen/$f: $(grep -E 'transcribe|onnxruntime' "/proc/$pid/maps" | awk '{print $6}' | sort -u)"
  done
  # The icons' sizes, from the property's runs of width, height and width x height pixels.
  local sizes
  sizes=$(DISPLAY=$display xprop -len 16777216 -id "$window" -notype -f _NET_WM_ICON 32c _NET_WM_ICON | python3 -c '
import sys
values = [int(v) for v in sys.stdin.read().split("=", 1)[1].replace(",", " ").split()]
sizes, at = [], 0
while at + 2 <= len(values):
    w, h = values[at], values[at + 1]
    sizes.append(w)
    at += 2 + w * h
print(" ".join(str(w) for w in sorted(sizes)))')
  [[ " $sizes " == *" 16 "*" 48 "* ]] || fail "the window's icons are of the sizes '$sizes', not 16 and 48 among them"
  local autostart=$home/.config/autostart/com.parlen.desktop.desktop
  for i in $(seq 300); do
    [ -f "$autostart" ] && break
    sleep 0.1
  done
  grep -qxF "Exec=\"$exe\"" "$autostart" 2>/dev/null ||
    fail "the autostart entry does not start $exe: $(cat "$autostart" 2>/dev/null)"
  kill "$pid"
  for i in $(seq 100); do
    [ -d "/proc/$pid" ] || break
    sleep 0.1
  done
  [ -d "/proc/$pid" ] && fail "parlen did not end on SIGTERM"
  return 0
}

# check_resources_required PREFIX: without its resources the installed app refuses to start
# rather than reading some other copy (a build tree) in their place.
check_resources_required() {
  local prefix=$1 status=0
  step "desktop app without its installed resources"
  mv "$prefix/share/parlen/resources" "$prefix/share/parlen/resources.away"
  as_user timeout 60 "$prefix/bin/parlen" >"$scratch/no-resources.out" 2>"$scratch/no-resources.err" || status=$?
  mv "$prefix/share/parlen/resources.away" "$prefix/share/parlen/resources"
  [ "$status" -eq 101 ] || fail "without its resources parlen ended with $status, not 101: $(cat "$scratch/no-resources.err")"
  grep -q "Failed to create the tray icon.*$prefix/share/parlen/resources/tray_idle.png" "$scratch/no-resources.err" ||
    fail "without its resources parlen did not report the installed tray image: $(cat "$scratch/no-resources.err")"
}

# check_build_tree: the build tree's own program needs nothing from the dependency cache, so
# another user of the machine can run it where the build tree is open to them.
check_build_tree() {
  local f out
  step "the build tree's program"
  for f in src/parlen speech/core/libtranscribe.so.0; do
    [[ ":$(run_path "$build/$f"):" == *":$cache"* ]] && fail "$f's run path reaches into the dependency cache: $(run_path "$build/$f")"
  done
  if [ "$user" = nobody ] && ! runuser -u nobody -- test -x "$build/src/parlen"; then
    echo "the build tree is closed to nobody: its program is not run"
    return 0
  fi
  out=$(hide_build=0 as_user "$build/src/parlen" --help) || fail "$user cannot run the build tree's parlen: $out"
}

# --- the two ways in ---------------------------------------------------------------------------

case "$mode" in
prefix)
  configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  step "cmake --install with DESTDIR under the configured prefix $configured"
  DESTDIR=$scratch/stage cmake --install "$build" >"$scratch/install-destdir.log" ||
    fail "cmake --install with DESTDIR failed: $(cat "$scratch/install-destdir.log")"
  outside=$(cd "$scratch/stage" && find . -type f ! -path ".$configured/*")
  [ -z "$outside" ] || fail "files outside DESTDIR$configured: $outside"
  case "$configured" in
  /usr | /usr/local) default_exec=parlen ;;
  *) default_exec=$configured/bin/parlen ;;
  esac
  check_layout "$scratch/stage$configured" "$default_exec"

  prefix=$home/.local
  step "cmake --install --prefix $prefix"
  cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
    fail "cmake --install failed: $(cat "$scratch/install.log")"
  check_layout "$prefix" "$prefix/bin/parlen"
  [ "$user" = nobody ] && chown -R nobody: "$home"
  check_commands "$prefix/bin/parlen"
  check_desktop_start "$prefix/share/applications/parlen.desktop" "$prefix/bin/parlen" "$prefix"
  check_resources_required "$prefix"
  check_build_tree
  ;;
package)
  deb=$build/parlen_${version}_amd64.deb
  rm -f "$deb"
  # As in a tree that only scripts/run.sh built: the install's own files are not there yet.
  rm -f "$build"/install_files/*.gz
  step "cpack -G DEB"
  (cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || fail "cpack failed: $(cat "$scratch/cpack.log")"
  [ -f "$deb" ] || fail "cpack wrote no $deb: $(cat "$scratch/cpack.log")"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = parlen ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = amd64 ] ||
    fail "package fields: $(dpkg-deb -f "$deb")"
  [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "the maintainer has no address: $(field Maintainer)"
  depends=$(field Depends)
  for p in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libgomp1; do
    grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
  done
  grep -qE "transcribe|onnxruntime" <<<"$depends" && fail "Depends names a private library: $depends"
  [ "$(field Recommends)" = "wl-clipboard, wtype, xdotool, fonts-noto-core, fonts-noto-cjk" ] ||
    fail "Recommends: $(field Recommends)"
  [ "$(field Suggests)" = ydotool ] || fail "Suggests: $(field Suggests)"
  outside=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || $6 !~ /^\.\/usr\// { print }' | grep -v ' \./$' || true)
  [ -z "$outside" ] || fail "entries outside ./usr or not owned by root: $outside"

  step "lintian"
  lintian --fail-on error --display-level '>=warning' "$deb" >"$scratch/lintian.log" 2>&1 ||
    fail "lintian reports errors: $(cat "$scratch/lintian.log")"
  cat "$scratch/lintian.log"

  root=$scratch/root
  dpkg-deb -x "$deb" "$root"
  chmod 755 "$root"
  check_layout "$root/usr" parlen
  for f in bin/parlen lib/parlen/libparlen_program.so lib/parlen/libtranscribe.so.0 lib/parlen/libonnxruntime.so.1; do
    [[ $(file -L "$root/usr/$f") == *", stripped"* ]] || fail "$f is not stripped: $(file -L "$root/usr/$f")"
  done
  # Exec=parlen resolves on the user's PATH, as /usr/bin is on it after an install.
  user_path=$root/usr/bin:/usr/bin:/bin
  check_commands parlen
  check_desktop_start "$root/usr/share/applications/parlen.desktop" "$root/usr/bin/parlen" "$root/usr"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "install test ($mode) passed"
