// Compiled (syntax only) by tools/build_wheels.sh with the target's compiler
// and the build machine's own CPython headers, before any wheel is built from
// those headers for another target. The build-time settings in pyconfig.h
// that CPython's public headers read are checked against what the target's
// compiler knows: type sizes and alignments, byte order, the float format
// and the build flavour. The settings that differ between platforms but are
// not checked here (HAVE_* probes of libc functions and headers, curses,
// DTrace, the TLS cipher default) are read by no header that Python.h
// includes, or only in branches for Windows, Cygwin or macOS.
#include <Python.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

static_assert(sizeof(int) == SIZEOF_INT);
static_assert(sizeof(long) == SIZEOF_LONG);
static_assert(sizeof(long long) == SIZEOF_LONG_LONG);
static_assert(sizeof(long double) == SIZEOF_LONG_DOUBLE);
static_assert(sizeof(void*) == SIZEOF_VOID_P);
static_assert(sizeof(size_t) == SIZEOF_SIZE_T);
static_assert(sizeof(uintptr_t) == SIZEOF_UINTPTR_T);
static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T);
static_assert(sizeof(bool) == SIZEOF__BOOL);
static_assert(sizeof(pid_t) == SIZEOF_PID_T);
static_assert(sizeof(time_t) == SIZEOF_TIME_T);
static_assert(sizeof(pthread_t) == SIZEOF_PTHREAD_T);
static_assert(alignof(std::max_align_t) == ALIGNOF_MAX_ALIGN_T);
static_assert(sizeof(Py_ssize_t) == sizeof(void*));

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ || defined(WORDS_BIGENDIAN)
#error "these headers and this check are for little-endian targets"
#endif
#if !defined(DOUBLE_IS_LITTLE_ENDIAN_IEEE754) || defined(DOUBLE_IS_BIG_ENDIAN_IEEE754) || \
    defined(DOUBLE_IS_ARM_MIXED_ENDIAN_IEEE754)
#error "pyconfig.h does not describe little-endian IEEE 754 doubles"
#endif
// The default build of CPython, the one the wheels' ABI tag (cp3XX) names:
// no debug, reference tracing or statistics build, the GIL kept, 30-bit
// digits for ints, and no strict-alignment platform.
#if defined(Py_DEBUG) || defined(Py_TRACE_REFS) || defined(Py_REF_DEBUG) || defined(Py_STATS) || \
    defined(Py_GIL_DISABLED)
#error "not the default build of CPython"
#endif
#if defined(PYLONG_BITS_IN_DIGIT) && PYLONG_BITS_IN_DIGIT != 30
#error "not 30-bit int digits"
#endif
#if defined(HAVE_ALIGNED_REQUIRED)
#error "built for a strict-alignment platform"
#endif
