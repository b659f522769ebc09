#!/usr/bin/env bash
# Runs static test programs inside a real Linux kernel under QEMU, so that the HID path
# (/dev/uhid on one side, /dev/hidraw on the other) meets the kernel's own HID stack.
#
#   tests/kernel/run.sh [--timeout SECONDS] [--aux PROGRAM]... PROGRAM...
#
# The kernel is Debian's cloud kernel (the linux-image-*-cloud-amd64 that the package
# linux-image-cloud-amd64 depends on). It is fetched with `apt-get download` and unpacked with
# `dpkg-deb -x` into a cache outside the repository (nothing is installed on the host); later
# runs reuse it. An initramfs made of busybox-static, the modules hid, hid-generic and uhid and
# the given programs is built afresh on every run; the test programs run one after the other,
# programs given with --aux are only placed in /bin for the tests to start. Each test program
# prints lines "KTEST PASS <name>" and "KTEST FAIL <name>: <why>" on its standard output.
#
# Exit status: 0 when every program ran to its end with status 0, printed at least one PASS and
# no FAIL; 1 otherwise, also when QEMU or anything else needed cannot run. It never skips.
set -euo pipefail

timeout_s=600
programs=()
aux=()
while [ $# -gt 0 ]; do
    case "$1" in
    --timeout)
        timeout_s=$2
        shift 2
        ;;
    --aux)
        aux+=("$2")
        shift 2
        ;;
    -h | --help)
        sed -n '2,16p' "$0"
        exit 0
        ;;
    *)
        programs+=("$1")
        shift
        ;;
    esac
done

die() {
    echo "kernel test: FAIL: $*" >&2
    exit 1
}

[ ${#programs[@]} -gt 0 ] || die "no test program given"
for p in "${programs[@]}" "${aux[@]}"; do
    [ -x "$p" ] || die "test program $p is missing or not executable"
done

# Everything the run needs, checked up front so that a missing piece fails loudly.
for tool in qemu-system-x86_64 cpio gzip apt-get apt-cache dpkg-deb flock timeout; do
    command -v "$tool" >/dev/null || die "'$tool' not found (scripts/deps.sh lists the kernel test's packages: qemu-system-x86 busybox-static cpio)"
done
busybox=/bin/busybox
[ -x "$busybox" ] || die "$busybox not found (package busybox-static)"
# The initramfs has no libraries: busybox and the test programs must be static.
for exe in "$busybox" "${programs[@]}" "${aux[@]}"; do
    if LC_ALL=C ldd "$exe" 2>&1 | grep -q '=>'; then
        die "$exe is dynamically linked; the initramfs has no libraries (busybox-static, -static)"
    fi
done

cache=${KESTRO_KERNEL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kestro-kernel}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9 # one fetch at a time; a second run waits and then finds the kernel in place

# The kernel package that linux-image-cloud-amd64 currently depends on.
resolve_package() {
    LC_ALL=C apt-cache depends --important linux-image-cloud-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-cloud-amd64\)$/\1/p' | head -n 1
}

# The newest kernel fetched earlier, if any.
newest_cached() {
    find "$cache" -mindepth 2 -maxdepth 2 -name .complete -printf '%h\n' 2>/dev/null |
        sort -V | tail -n 1
}

# Copies one module of the HID path out of the unpacked package, decompressing it when the
# package ships it compressed: busybox's insmod loads plain .ko files only.
copy_module() {
    local tree=$1 name=$2 dest=$3 f
    f=$(find "$tree" -path "*/kernel/drivers/hid/$name.ko*" | head -n 1)
    if [ -z "$f" ]; then
        echo "kernel test: module $name not found in the kernel package" >&2
        return 1
    fi
    case "$f" in
    *.ko) cp "$f" "$dest/$name.ko" ;;
    *.ko.xz) xz -dc "$f" >"$dest/$name.ko" ;;
    *.ko.zst) zstd -qdc "$f" >"$dest/$name.ko" ;;
    *.ko.gz) gzip -dc "$f" >"$dest/$name.ko" ;;
    *) false ;;
    esac || {
        echo "kernel test: cannot unpack $f" >&2
        return 1
    }
}

# Fetches the package into $cache/<package>: only vmlinuz and the three modules are kept.
fetch_kernel() {
    local package=$1 work deb vmlinuz m
    echo "kernel test: fetching $package into $cache"
    work=$(mktemp -d "$cache/fetch.XXXXXX") || return 1
    # Downloading as root into a folder the _apt user cannot enter: no sandbox user.
    if ! (cd "$work" && apt-get -q -o APT::Sandbox::User=root download "$package" >/dev/null) ||
        ! deb=$(find "$work" -maxdepth 1 -name '*.deb' | grep -m 1 .) ||
        ! dpkg-deb -x "$deb" "$work/tree" ||
        ! vmlinuz=$(find "$work/tree/boot" -name 'vmlinuz-*' | grep -m 1 .); then
        echo "kernel test: cannot download or unpack $package" >&2
        rm -rf "$work"
        return 1
    fi
    mkdir -p "$work/kernel/modules"
    cp "$vmlinuz" "$work/kernel/vmlinuz"
    for m in hid hid-generic uhid; do
        copy_module "$work/tree" "$m" "$work/kernel/modules" || {
            rm -rf "$work"
            return 1
        }
    done
    touch "$work/kernel/.complete"
    rm -rf "${cache:?}/$package"
    mv "$work/kernel" "$cache/$package"
    rm -rf "$work"
    # Kernels fetched before this one are no longer needed.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'linux-image-*' \
        ! -path "$cache/$package" -exec rm -rf {} +
}

updated=0
package=$(resolve_package || true)
if [ -z "$package" ] && [ -z "$(newest_cached)" ]; then
    echo "kernel test: refreshing the package lists to find linux-image-cloud-amd64"
    apt-get update -qq && updated=1
    package=$(resolve_package || true)
fi
if [ -n "$package" ] && [ ! -f "$cache/$package/.complete" ]; then
    if ! fetch_kernel "$package" && [ $updated -eq 0 ]; then
        # The lists may name a version the archive no longer has: refresh them once.
        echo "kernel test: refreshing the package lists"
        if apt-get update -qq; then
            package=$(resolve_package || true)
            if [ -n "$package" ] && [ ! -f "$cache/$package/.complete" ]; then
                fetch_kernel "$package" || true
            fi
        fi
    fi
fi
if [ -n "$package" ] && [ -f "$cache/$package/.complete" ]; then
    kernel_dir=$cache/$package
else
    kernel_dir=$(newest_cached)
    [ -n "$kernel_dir" ] ||
        die "cannot fetch the kernel package that linux-image-cloud-amd64 depends on"
    echo "kernel test: using the kernel fetched earlier: $(basename "$kernel_dir")"
fi
exec 9>&- # the kernel is in place; runs may go on in parallel from here

for f in vmlinuz modules/hid.ko modules/hid-generic.ko modules/uhid.ko; do
    [ -s "$kernel_dir/$f" ] || die "$kernel_dir/$f is missing; remove $kernel_dir to fetch it again"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestro-kernel.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,tests}
cp "$busybox" "$root/bin/busybox"
cp "$kernel_dir"/modules/*.ko "$root/modules/"
# Copies a program into the initramfs, without its debugging information when strip is there.
place() {
    if command -v strip >/dev/null; then
        strip --strip-debug -o "$2" "$1"
    else
        cp "$1" "$2"
    fi
}
for p in "${aux[@]}"; do
    place "$p" "$root/bin/$(basename "$p")"
done
names=()
for p in "${programs[@]}"; do
    name=$(basename "$p")
    place "$p" "$root/tests/$name"
    names+=("$name")
done
printf '%s\n' "${names[@]}" >"$root/tests/order"

# hid first: hid-generic and uhid both depend on it.
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mkdir -p /dev /proc /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ip link set lo up
echo "KTEST BOOT $(cut -d' ' -f1 /proc/uptime)"
for m in hid hid-generic uhid; do
    insmod /modules/$m.ko || echo "KTEST FAIL insmod-$m: insmod failed"
done
while read -r t; do
    echo "KTEST START $t $(cut -d' ' -f1 /proc/uptime)"
    /tests/$t
    echo "KTEST EXIT $t $? $(cut -d' ' -f1 /proc/uptime)"
done </tests/order
echo "KTEST END"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$scratch/initrd.gz"

log=$scratch/console.log
echo "kernel test: booting $(basename "$kernel_dir") with ${names[*]} (timeout ${timeout_s}s)"
start=$(date +%s.%N)
set +e
timeout -k 10 "$timeout_s" qemu-system-x86_64 -accel tcg -nographic -no-reboot -nic none \
    -m 256 -smp 1 -kernel "$kernel_dir/vmlinuz" -initrd "$scratch/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1" </dev/null >"$log" 2>&1
qemu_rc=$?
set -e
end=$(date +%s.%N)
# Plain lines: no carriage returns, no terminal control sequences from the firmware.
# A KTEST line may follow firmware output that ended without a line break: cut it off.
sed -e 's/\r//g' -e 's/\x1bc//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/^.*\(KTEST \)/\1/' \
    "$log" >"$log.txt"
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

failed=0
if [ $qemu_rc -eq 124 ] || [ $qemu_rc -eq 137 ]; then
    echo "kernel test: FAIL: QEMU did not finish within ${timeout_s}s"
    failed=1
elif [ $qemu_rc -ne 0 ]; then
    echo "kernel test: FAIL: QEMU exited with status $qemu_rc"
    failed=1
fi
grep -q '^KTEST BOOT' "$log.txt" || {
    echo "kernel test: FAIL: the initramfs never started"
    failed=1
}
grep -q '^KTEST END' "$log.txt" || {
    echo "kernel test: FAIL: the run did not reach its end"
    failed=1
}
if grep -q '^KTEST FAIL' "$log.txt"; then
    failed=1
fi
for name in "${names[@]}"; do
    status=$(sed -n "s/^KTEST EXIT $name \([0-9]*\) .*/\1/p" "$log.txt" | head -n 1)
    if [ -z "$status" ]; then
        echo "kernel test: FAIL: $name did not finish"
        failed=1
    elif [ "$status" != 0 ]; then
        echo "kernel test: FAIL: $name exited with status $status"
        failed=1
    fi
    passes=$(awk -v n="$name" '$1 == "KTEST" && $2 == "START" { cur = $3 }
        $1 == "KTEST" && $2 == "PASS" && cur == n { c++ } END { print c + 0 }' "$log.txt")
    if [ "$passes" -eq 0 ]; then
        echo "kernel test: FAIL: $name reported no passing check"
        failed=1
    fi
done

if [ $failed -ne 0 ]; then
    echo "----- console -----"
    cat "$log.txt"
    echo "-------------------"
else
    grep -E '^KTEST (PASS|FAIL|INFO)' "$log.txt" || true
fi
for name in "${names[@]}"; do
    awk -v n="$name" '$1 == "KTEST" && $2 == "START" && $3 == n { s = $4 }
        $1 == "KTEST" && $2 == "EXIT" && $3 == n { printf "kernel test: %s ran %.1f s in the machine\n", n, $5 - s }' "$log.txt"
done
echo "kernel test: wall time ${wall}s (QEMU start to power-off)"
if [ $failed -ne 0 ]; then
    echo "kernel test: FAILED"
    exit 1
fi
echo "kernel test: all checks passed"
