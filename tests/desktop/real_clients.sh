#!/usr/bin/env bash
# The installed tool in the programs that run it on a desktop: GNOME's
# thumbnail factory, Xfce's tumbler, the factory with and without our entry
# (never worse than the stock thumbnailers), and the bash completion in a
# real interactive bash.
#
# Usage: real_clients.sh BUILD_DIR SOURCE_DIR CORPUS_DIR CASE
#   CASE: gnome | tumbler | never-worse | completion
#
# GNOME's factory runs thumbnailers in a sandbox that sees only /usr, so the
# build is installed into /usr/local for the run: staged with DESTDIR first,
# refused when any file it would write is already there, each file and folder
# recorded before it is made, and exactly those removed when the run ends,
# however it ends (a run that was killed is cleaned up by the next one, from
# its record). Runs of any checkout on this machine take turns (flock).
#
# Exit 77 (a skip, named with its reason) where root or a package is missing.
set -euo pipefail

build=$(realpath -- "$1") source=$(realpath -- "$2") corpus=$(realpath -m -- "$3") case=$4
prefix=/usr/local
tool=$prefix/bin/corvinel-translate

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# What each case needs, checked before anything is installed.
[ "$(id -u)" -eq 0 ] || skip "installing into $prefix needs root"
has_python_gi() {
    [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import gi; gi.require_version('$1', '$2')" 2>/dev/null
}
needs_factory() {
    has_python_gi GnomeDesktop 3.0 || skip "GNOME's thumbnail factory (gir1.2-gnomedesktop-3.0, python3-gi) is not installed"
    [ -e /usr/share/mime/aliases ] || skip "shared-mime-info is not installed"
    command -v bwrap >/dev/null || skip "bubblewrap (GNOME's thumbnailer sandbox) is not installed"
    local why
    why=$(bwrap --ro-bind / / --unshare-all true 2>&1) ||
        skip "bubblewrap cannot make GNOME's thumbnailer sandbox on this machine: $why"
    command -v strace >/dev/null || skip "strace is not installed"
}
tumblerd=$(ls /usr/lib/*/tumbler-1/tumblerd 2>/dev/null | head -n 1 || true)
case $case in
gnome) needs_factory ;;
never-worse)
    needs_factory
    command -v gdk-pixbuf-thumbnailer >/dev/null || skip "gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is not installed"
    ;;
tumbler)
    [ -n "$tumblerd" ] || skip "tumbler is not installed"
    command -v dbus-run-session >/dev/null || skip "dbus (dbus-run-session) is not installed"
    has_python_gi Gio 2.0 || skip "python3-gi is not installed"
    command -v strace >/dev/null || skip "strace is not installed"
    ;;
completion)
    command -v tmux >/dev/null || skip "tmux is not installed"
    [ -r /usr/share/bash-completion/bash_completion ] || skip "bash-completion is not installed"
    ;;
*) fail "unknown case: $case" ;;
esac

work=$(mktemp -d /tmp/corvinel-real-clients.XXXXXX)
chmod 755 "$work" # the sandboxed thumbnailers read the test's files
stage=$work/stage
made=() # what this run made under $prefix: "f PATH" and "d PATH", in order
record=$prefix/.corvinel-test.installed

locked= # set once this run holds the lock: only then does it touch $prefix

uninstall() {
    [ -n "$locked" ] || return 0
    local i entry
    for ((i = ${#made[@]} - 1; i >= 0; i--)); do
        entry=${made[i]}
        case $entry in
        f\ *) rm -f -- "${entry#f }" ;;
        d\ *) rmdir -- "${entry#d }" 2>/dev/null || true ;;
        esac
    done
    rm -f -- "$record"
    made=()
}
cleanup() {
    set +e # every step runs, whatever the one before it did
    uninstall
    [ -n "${tmux_socket:-}" ] && tmux -S "$tmux_socket" kill-server 2>/dev/null
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Adds one entry to the record, in memory and on disk, before it is made.
note() {
    made+=("$1")
    printf '%s\n' "$1" >>"$record"
}

install_build() {
    # The lock is held on descriptor 9, which no program started below
    # inherits (9>&-): a server left behind must not hold it.
    exec 9>>"$prefix/.corvinel-test.lock"
    flock -w 600 9 || fail "another run holds $prefix/.corvinel-test.lock"
    locked=1
    if [ -e "$record" ]; then
        # A run that was killed before its cleanup: remove what it made.
        mapfile -t made <"$record"
        echo "removing what an earlier run left in $prefix: ${#made[@]} entries"
        uninstall
    fi
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
        fail "cmake --install failed: $(cat "$work/install.log")"
    local rel
    while IFS= read -r -d '' rel; do
        if [ -e "$prefix/$rel" ] || [ -L "$prefix/$rel" ]; then
            fail "$prefix/$rel exists already; nothing is installed over it"
        fi
    done < <(cd "$stage$prefix" && find . -mindepth 1 ! -type d -printf '%P\0')
    while IFS= read -r -d '' rel; do
        if [ ! -d "$prefix/$rel" ]; then
            note "d $prefix/$rel"
            mkdir -m 755 "$prefix/$rel"
        fi
    done < <(cd "$stage$prefix" && find . -mindepth 1 -type d -printf '%P\0' | sort -z)
    while IFS= read -r -d '' rel; do
        note "f $prefix/$rel"
        cp -P --preserve=mode "$stage$prefix/$rel" "$prefix/$rel"
    done < <(cd "$stage$prefix" && find . -mindepth 1 ! -type d -printf '%P\0')
}

# The Exec line rewrites the client's %o with --in-place; a tool without it
# makes no thumbnail at all.
needs_in_place() {
    "$tool" convert --help | grep -q -- '--in-place' ||
        skip "the tool has no convert --in-place yet, which the thumbnailer entry's Exec line uses"
}

install_build
"$tool" list >/dev/null || fail "the installed tool does not run"

# Files of every claimed format: the bundled samples, a few from the corpus
# (read in place), and broken ones that the factory must record as failures.
claimed_files() {
    local f
    for f in "$source"/samples/{tga,pcx,xpm,xbm}/*; do
        echo "$f"
    done
    for f in gdk-pixbuf/reftests/tga/gtk-logo-rle-32bpp-top-left.tga gdk-pixbuf/reftests/tga/gtk-logo-cmap-8bpp-top-left.tga \
        pillow/odd_stride.pcx pillow/pil184.pcx pillow/hopper.xpm pillow/hopper_rgb.xpm pillow/hopper.xbm; do
        [ -e "$corpus/$f" ] && echo "$corpus/$f"
    done
    return 0
}
make_broken_files() {
    local dir=$1
    mkdir -p "$dir"
    /usr/bin/python3 - "$dir" <<'EOF'
import struct, sys
d = sys.argv[1]
# TGA true colour at 8 bits per pixel (refused by the format's rules).
open(d + "/truecolour8.tga", "wb").write(bytes([0, 0, 2]) + bytes(9) + struct.pack("<HHBB", 4, 4, 8, 0x20) + bytes(16))
# PCX declaring 8000x8000 in 140 bytes (over the entry's --max-pixels).
pcx = bytes([10, 5, 1, 8]) + struct.pack("<HHHH", 0, 0, 7999, 7999) + bytes(53) + bytes([1]) + struct.pack("<HH", 8000, 1)
open(d + "/huge.pcx", "wb").write(pcx.ljust(128, b"\0") + b"\xc1\x00" * 6)
# XPM whose header promises rows it does not have, and colours it does not define.
open(d + "/broken.xpm", "w").write('/* XPM */\nstatic char *x[] = {\n"4 4 9 1",\n"a c #FF0000",\n};\n')
# XBM with a width and no height.
open(d + "/broken.xbm", "w").write("#define b_width 8\nstatic char b_bits[] = { 0x00 };\n")
EOF
}

# Runs the factory over FILEs with the given XDG_DATA_DIRS in a fresh home;
# the JSON lines go to OUT. With TRACE=1, under strace, the trace to
# OUT.trace.
run_factory() {
    local data_dirs=$1 out=$2
    shift 2
    local home=$work/home.${out##*/} trace=()
    rm -rf "$home"
    mkdir -p "$home/marks"
    [ "${TRACE:-}" = 1 ] && trace=(strace -f -q -s 4096 -e trace=execve,chdir -o "$out.trace")
    HOME=$home XDG_CACHE_HOME=$home/.cache XDG_DATA_DIRS=$data_dirs XDG_RUNTIME_DIR=$home \
        "${trace[@]}" /usr/bin/python3 "$source/tests/desktop/gnome_factory.py" "$home/marks" "$@" >"$out" 2>"$out.err" 9>&- ||
        fail "the factory failed: $(cat "$out.err")"
}

# Which thumbnailers ran for each file of a factory run, and how the last
# ended: "INDEX PROGRAM[,PROGRAM...] [STATUS]" lines, from the trace.
who_ran() {
    awk '
        /chdir\(".*\/marks\/[0-9]+"\) = 0/ { match($0, /marks\/[0-9]+/); file = substr($0, RSTART + 6, RLENGTH - 6) }
        /execve\("[^"]*(corvinel-translate|gdk-pixbuf-thumbnailer)",.* = 0$/ {
            match($0, /execve\("[^"]*"/); prog = substr($0, RSTART + 8, RLENGTH - 9)
            seen = ran[file]; ran[file] = seen == "" ? prog : seen "," prog; pid_file[$1] = file
        }
        /\+\+\+ exited with [0-9]+ \+\+\+/ { if ($1 in pid_file) status[pid_file[$1]] = $(NF - 1) }
        /\+\+\+ killed by / { if ($1 in pid_file) status[pid_file[$1]] = "killed" }
        END { for (f in ran) print f, ran[f], status[f] }
    ' "$1" | sort -n
}

json_field() { # JSON-LINE FIELD
    /usr/bin/python3 -c 'import json,sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"
}

# The size a NORMAL (128) thumbnail of WxH has: scaled down to fit, never
# up, the shorter side rounded to the nearest. With "fill": the sizes of the
# image scaled up or down to fit, the shorter side rounded either way.
expected_size() {
    local w=$1 h=$2 n=128 long short
    if [ "${3:-}" != fill ] && ((w <= n && h <= n)); then
        echo "${w}x$h"
        return
    fi
    ((w >= h)) && long=$w short=$h || long=$h short=$w
    local near=$(((short * n * 2 + long) / (2 * long))) down=$((short * n / long))
    ((near > 0)) || near=1
    ((down > 0)) || down=1
    if [ "${3:-}" = fill ]; then
        ((w >= h)) && echo "${n}x$near ${n}x$down" || echo "${near}x$n ${down}x$n"
    else
        ((w >= h)) && echo "${n}x$near" || echo "${near}x$n"
    fi
}

problems=0
problem() {
    echo "FAIL: $*" >&2
    problems=$((problems + 1))
}

case_gnome() {
    needs_in_place
    mapfile -t good < <(claimed_files)
    make_broken_files "$work/broken"
    local broken=("$work"/broken/*)
    TRACE=1 run_factory "$prefix/share:/usr/share" "$work/gnome" "${good[@]}" "${broken[@]}"
    mapfile -t results <"$work/gnome"
    mapfile -t ran < <(who_ran "$work/gnome.trace")
    local i n=$((${#good[@]} + ${#broken[@]}))
    ((${#results[@]} == n)) || fail "the factory answered for ${#results[@]} of $n files: $(cat "$work/gnome.err")"
    declare -A program status
    for i in "${ran[@]}"; do
        read -r index prog st <<<"$i"
        program[$index]=$prog
        status[$index]=${st:-}
    done
    for ((i = 0; i < n; i++)); do
        local line=${results[i]} file mime
        file=$(json_field "$line" file)
        mime=$(json_field "$line" mime)
        [ "$(json_field "$line" claimed)" = True ] || problem "$file ($mime): no thumbnailer claims it"
        [ "${program[$i]:-}" = "$tool" ] || problem "$file ($mime): the factory ran ${program[$i]:-nothing}, not $tool alone"
        if ((i < ${#good[@]})); then
            local size
            size=$("$tool" identify "$file" | awk '{print $NF}')
            [[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || { problem "$file: identify says $size"; continue; }
            local want got
            want=$(expected_size "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
            got="$(json_field "$line" width)x$(json_field "$line" height)"
            [ "$got" = "$want" ] || problem "$file ($mime): thumbnail $got, expected $want ($(json_field "$line" error))"
            [ "${status[$i]:-}" = 0 ] || problem "$file: the tool ended with ${status[$i]:-no status}"
        else
            [ -z "$(json_field "$line" width)" ] || problem "$file: a broken file was given a thumbnail"
            [ "$(json_field "$line" failure_recorded)" = True ] || problem "$file: the failure was not recorded"
            # A refusal or a limit, never a timeout or a crash.
            [ "${status[$i]:-}" = 1 ] || problem "$file: the tool ended with ${status[$i]:-no status}, expected 1"
        fi
    done
    echo "gnome: ${#good[@]} thumbnails and ${#broken[@]} failures checked"
}

# Installing the entry loses no thumbnail: over every corpus file of a type
# the entry claims, the factory with the stock thumbnailers alone and with
# ours first; a file thumbnailed before must be thumbnailed after.
case_never_worse() {
    needs_in_place
    local claimed
    claimed=$(sed -n 's/^MimeType=//p' "$prefix/share/thumbnailers/corvinel-translate.thumbnailer")
    mapfile -t files < <({ claimed_files; find "$corpus" -type f \( -iname '*.tga' -o -iname '*.icb' -o -iname '*.vda' \
        -o -iname '*.vst' -o -iname '*.pcx' -o -iname '*.xpm' -o -iname '*.xbm' \); } | sort -u)
    ((${#files[@]} > 0)) || fail "no files of the claimed types"
    # The two runs share nothing (each its own home), so they run side by side.
    run_factory /usr/share "$work/before" "${files[@]}" &
    local stock=$!
    run_factory "$prefix/share:/usr/share" "$work/after" "${files[@]}"
    wait "$stock" || fail "the factory with the stock thumbnailers failed"
    mapfile -t before <"$work/before"
    mapfile -t after <"$work/after"
    ((${#before[@]} == ${#files[@]} && ${#after[@]} == ${#files[@]})) || fail "the factory did not answer for every file"
    local i kept=0 gained=0 considered=0
    for ((i = 0; i < ${#files[@]}; i++)); do
        local mime
        mime=$(json_field "${after[i]}" mime)
        [[ ";$claimed" == *";$mime;"* ]] || continue
        considered=$((considered + 1))
        local had now
        had=$(json_field "${before[i]}" width)
        now=$(json_field "${after[i]}" width)
        if [ -n "$had" ] && [ -z "$now" ]; then
            problem "${files[i]} ($mime): thumbnailed by the stock thumbnailers, not after the install ($(json_field "${after[i]}" error))"
        elif [ -n "$had" ]; then
            kept=$((kept + 1))
        elif [ -n "$now" ]; then
            gained=$((gained + 1))
        fi
    done
    ((considered > 0)) || fail "no file had a claimed type"
    echo "never-worse: $considered files of claimed types: $kept kept their thumbnail, $gained gained one"
}

# Width and height of a PNG file, from its IHDR.
png_size() {
    /usr/bin/python3 -c '
import struct, sys
head = open(sys.argv[1], "rb").read(24)
if head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR":
    print("%dx%d" % struct.unpack(">II", head[16:24]))
' "$1"
}

# tumbler, with its in-process loaders out of the way (a user-level
# tumbler.rc gives the .thumbnailer entries the highest priority and turns
# the pixbuf loader off, whose fallback would hide our failures), asked over
# D-Bus for thumbnails: each lands in the cache, fits the size, and was made
# by our tool, which tumbler ran with the file's own path; broken files get
# an Error signal and no thumbnail.
case_tumbler() {
    needs_in_place
    mapfile -t good < <(claimed_files)
    make_broken_files "$work/broken"
    local broken=("$work"/broken/*)
    local home=$work/home.tumbler
    mkdir -p "$home/.config/tumbler" "$home/.cache"
    chmod 700 "$home"
    sed -e '/^\[DesktopThumbnailer\]/,/^\[/ s/^Priority=.*/Priority=100/' \
        -e '/^\[PixbufThumbnailer\]/,/^\[/ s/^Disabled=.*/Disabled=true/' \
        /etc/xdg/tumbler/tumbler.rc >"$home/.config/tumbler/tumbler.rc"
    grep -q 'Priority=100' "$home/.config/tumbler/tumbler.rc" || fail "no [DesktopThumbnailer] in /etc/xdg/tumbler/tumbler.rc"
    # The daemon runs under strace beside the client, inside one private bus;
    # it is ended by its process id once the client is done.
    HOME=$home XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home \
        XDG_DATA_DIRS=$prefix/share:/usr/share \
        dbus-run-session -- bash -c '
            strace -f -q -s 4096 -e trace=execve -o "$1.trace" sh -c "echo \$\$ >\"$1.pid\"; exec \"$2\"" &
            /usr/bin/python3 "$3" "${@:4}"
            status=$?
            [ -s "$1.pid" ] && kill "$(cat "$1.pid")" 2>/dev/null
            wait
            exit $status' _ "$work/tumbler" "$tumblerd" "$source/tests/desktop/tumbler_queue.py" \
        "${good[@]}" "${broken[@]}" >"$work/tumbler" 2>"$work/tumbler.err" 9>&- ||
        fail "queueing through tumbler failed: $(cat "$work/tumbler.err")"
    mapfile -t results <"$work/tumbler"
    local n=$((${#good[@]} + ${#broken[@]})) i
    ((${#results[@]} == n)) || fail "tumbler answered for ${#results[@]} of $n files"
    for ((i = 0; i < n; i++)); do
        local line=${results[i]} file uri mime outcome thumb
        uri=$(json_field "$line" uri)
        mime=$(json_field "$line" mime)
        outcome=$(json_field "$line" outcome)
        if ((i < ${#good[@]})); then file=${good[i]}; else file=${broken[i - ${#good[@]}]}; fi
        thumb=$home/.cache/thumbnails/normal/$(printf '%s' "$uri" | md5sum | cut -d' ' -f1).png
        # The programs tumbler ran for the file, first ours. When one fails,
        # tumbler tries the next entry for the type, so a good file must
        # have needed ours alone.
        local ran
        ran=$(grep -F -e "\"$file\"" -e "\"$uri\"" "$work/tumbler.trace" | sed -n 's/^[0-9]* *execve("\([^"]*\)".* = 0$/\1/p' |
            paste -sd, -)
        if ((i < ${#good[@]})); then
            [ "$ran" = "$tool" ] || problem "$file ($mime): tumbler ran ${ran:-nothing}, not $tool alone"
        else
            [[ $ran == "$tool"* ]] || problem "$file ($mime): tumbler ran ${ran:-nothing}, not $tool first"
        fi
        if ((i < ${#good[@]})); then
            [ "$outcome" = ready ] || problem "$file ($mime): $outcome"
            [ -s "$thumb" ] || { problem "$file: no thumbnail in the cache"; continue; }
            local size want
            size=$("$tool" identify "$file" | awk '{print $NF}')
            [[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || { problem "$file: identify says $size"; continue; }
            # Ours never scales up; tumbler may scale what it reads back to
            # fill the size.
            want=$(expected_size "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
            local got filled
            got=$(png_size "$thumb")
            filled=$(expected_size "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" fill)
            [ "$got" = "$want" ] || [[ " $filled " == *" $got "* ]] ||
                problem "$file: thumbnail $got, expected $want (or, scaled up, $filled)"
        else
            [[ $outcome == error* ]] || problem "$file: a broken file was $outcome"
            [ ! -e "$thumb" ] || problem "$file: a broken file was given a thumbnail"
        fi
    done
    echo "tumbler: ${#good[@]} thumbnails and ${#broken[@]} failures checked"
}

# The completion in a real interactive bash in tmux: typed text, a Tab, and
# the line bash shows, in a folder of names with spaces and quotes. Once with
# bash-completion's loader finding the installed completion by itself, once
# with the completion sourced into a bare bash (its own fallback).
tmux_socket=
case_completion() {
    local dir=$work/names
    mkdir -p "$dir/dir two/inner" "$dir/plain"
    : >"$dir/sp ace.tga"
    : >"$dir/it's.xpm"
    : >"$dir/q\"uote.pcx"
    mkdir -p "$work/home.completion"
    local -a cases=(
        # typed                                  the line after Tab
        "convert sp|convert sp\ ace.tga "
        "convert 'sp|convert 'sp ace.tga' "
        "identify it|identify it\'s.xpm "
        "convert q|convert q\\\"uote.pcx "
        "convert sp ace.tga --out-dir di|convert sp ace.tga --out-dir dir\ two/"
        "convert x.tga --out-dir dir\ |convert x.tga --out-dir dir\ two/"
        "convert x.tga --out-dir dir\ two/|convert x.tga --out-dir dir\ two/inner/"
        "convert x.tga --out-dir=di|convert x.tga --out-dir=dir\ two/"
        "convert x.tga -o pl|convert x.tga -o plain/"
        "convert --r|convert --recursive "
        "convert --no-c|convert --no-clobber "
        "convert x.tga --to=pa|convert x.tga --to=pam "
        "convert x.tga --to ra|convert x.tga --to raw "
        "identify --j|identify --json "
        "bench --ru|bench --runs "
        "--plugins plain ide|--plugins plain identify "
        "hel|help "
        "help conv|help convert "
    )
    local mode
    for mode in loader fallback; do
        # A server of its own per mode: a new session must never reach a
        # server that is still ending.
        tmux_socket=$work/tmux-$mode
        # No completion comes from the user's files; PATH finds the installed tool.
        HOME=$work/home.completion XDG_DATA_DIRS=$prefix/share:/usr/share \
            tmux -S "$tmux_socket" new-session -d -x 250 -y 20 -c "$dir" "bash --norc --noprofile" 9>&-
        local setup="PS1='$ '"
        if [ $mode = loader ]; then
            setup+="; source /usr/share/bash-completion/bash_completion"
        else
            setup+="; source $prefix/share/bash-completion/completions/corvinel-translate"
        fi
        tmux -S "$tmux_socket" send-keys -l "$setup; clear"
        tmux -S "$tmux_socket" send-keys Enter
        # Keys typed while the setup still runs would reach the terminal, not
        # readline: wait for the new prompt alone on a cleared screen.
        local tries
        for ((tries = 0; tries < 300; tries++)); do
            [ "$(tmux -S "$tmux_socket" capture-pane -p | sed '/^$/d')" = '$' ] && break
            sleep 0.1
        done
        local entry typed want got cursor
        for entry in "${cases[@]}"; do
            typed="corvinel-translate ${entry%%|*}"
            want="$ corvinel-translate ${entry#*|}"
            tmux -S "$tmux_socket" send-keys C-u C-l
            tmux -S "$tmux_socket" send-keys -l "$typed"
            tmux -S "$tmux_socket" send-keys Tab
            # Until the shell shows the expected line with the cursor at its
            # end (capture-pane drops a trailing space; the cursor shows it),
            # or for up to 10 s.
            for ((tries = 0; tries < 100; tries++)); do
                got=$(tmux -S "$tmux_socket" capture-pane -p | sed '/^$/d' | tail -n 1)
                cursor=$(tmux -S "$tmux_socket" display-message -p '#{cursor_x}')
                [ "$got" = "${want% }" ] && [ "$cursor" = ${#want} ] && break
                sleep 0.1
            done
            [ "$got" = "${want% }" ] && [ "$cursor" = ${#want} ] ||
                problem "$mode: [$typed]<Tab> gave [$got] with the cursor at $cursor, expected [$want]"
        done
        tmux -S "$tmux_socket" kill-server
        tmux_socket=
    done
    echo "completion: ${#cases[@]} cases, with bash-completion's loader and without"
}

case "$case" in
gnome) case_gnome ;;
completion) case_completion ;;
tumbler) case_tumbler ;;
never-worse) case_never_worse ;;
esac
((problems == 0)) || exit 1
