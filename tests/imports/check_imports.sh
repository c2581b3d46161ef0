#!/usr/bin/env bash
# Fails when a plug-in imports anything but the C and C++ runtime and the
# host library: the real host is not Linux, so a plug-in may make no system
# call and use no threads, pages or mappings of its own.
#   check_imports.sh HOST_LIBRARY PLUGIN.so...
set -euo pipefail
export LC_ALL=C
host_library=$1
shift

# What the host library defines.
host_symbols=$(nm -D --defined-only "$host_library" | awk '{print $NF}' | sed 's/@.*//' | sort -u)

# The C runtime a plug-in may call: allocation, memory and string functions,
# formatting and scanning into memory, character classes, and the checks
# the compiler inserts. Nothing that reaches the system.
c_runtime='^(malloc|calloc|realloc|free|abort|memcpy|memmove|memset|memcmp|bcmp|memchr|strlen|strnlen|strcmp|strncmp|strchr|strrchr|strstr|strcpy|strncpy|strcat|strncat|strtol|strtoul|strtoll|strtoull|snprintf|vsnprintf|sprintf|vsprintf|sscanf|vsscanf|__isoc99_sscanf|__isoc99_vsscanf|isspace|isxdigit|isdigit|isalpha|isalnum|isupper|islower|tolower|toupper|__ctype_b_loc|__ctype_tolower_loc|__ctype_toupper_loc|__stack_chk_fail|__assert_fail|__(memcpy|memmove|memset|snprintf|vsnprintf|sprintf|vsprintf|strcpy|strncpy|strcat|strncat)_chk|__gmon_start__|_ITM_(de)?registerTMCloneTable)$'
# The C++ support library (operators new and delete, the standard library,
# exceptions and unwinding, type information), and the runtimes of the
# sanitizer, coverage and fuzzing builds.
cxx_runtime='^(_Zn[wa]|_Zd[la]|_ZSt|_ZNSt|_ZNKSt|_ZN9__gnu_cxx|_ZNK9__gnu_cxx|_ZTVN10__cxxabiv1|_ZTI[St]|_ZTS[St]|__cxa_|__gxx_personality|__gcc_personality|_Unwind_|__(asan|ubsan|lsan|tsan|msan|sanitizer|sancov|llvm_profile|llvm)_)'

status=0
for plugin in "$@"; do
  bad=$(nm -D --undefined-only "$plugin" | awk '{print $NF}' | sed 's/@.*//' | sort -u |
        grep -v -E "$c_runtime" | grep -v -E "$cxx_runtime" | comm -23 - <(printf '%s\n' "$host_symbols") || true)
  if [ -n "$bad" ]; then
    echo "$plugin imports what only the system offers:" $bad
    status=1
  else
    echo "$plugin: only the C and C++ runtime and the host library"
  fi
done
exit $status
