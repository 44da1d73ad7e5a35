#!/usr/bin/env bash
# A 32-bit Linux build's programs and libraries call the C library's 64-bit
# time and file-offset functions only (_TIME_BITS=64, _FILE_OFFSET_BITS=64):
# a unit built without them would call clock_gettime, stat, lseek, ... with
# a 32-bit time_t or off_t, wrong after 2038 or past 2 GiB. Lists what each
# ELF file given imports and refuses those names.
#   tools/check-time64.sh ELF...
set -euo pipefail
# The functions glibc redirects to a 64-bit variant (__clock_gettime64,
# __stat64_time64, lseek64, ...) under the two macros.
narrow='clock_gettime|clock_settime|clock_getres|clock_nanosleep|nanosleep|time|gettimeofday|settimeofday'
narrow+='|localtime|localtime_r|gmtime|gmtime_r|mktime|timegm|ctime|ctime_r|difftime|utime|utimes|futimes'
narrow+='|lutimes|utimensat|futimens|select|pselect|ppoll|epoll_pwait2|setsockopt|getsockopt|recvmmsg'
narrow+='|sigtimedwait|timerfd_settime|timerfd_gettime|timer_settime|timer_gettime|pthread_cond_timedwait'
narrow+='|pthread_cond_clockwait|pthread_mutex_timedlock|pthread_mutex_clocklock|pthread_rwlock_timedrdlock'
narrow+='|pthread_rwlock_timedwrlock|pthread_timedjoin_np|sem_timedwait|sem_clockwait|mq_timedreceive'
narrow+='|mq_timedsend|aio_suspend|fcntl|ioctl|stat|fstat|lstat|fstatat|wait3|wait4|getrusage|adjtime'
narrow+='|lseek|ftruncate|truncate|pread|pwrite|preadv|pwritev|mmap|fseeko|ftello|fgetpos|fsetpos|fallocate'
narrow+='|posix_fallocate|posix_fadvise|open|openat|creat|fopen|freopen|tmpfile|mkstemp|mkostemp|statfs'
narrow+='|fstatfs|statvfs|fstatvfs|readdir|readdir_r|scandir|getrlimit|setrlimit|prlimit|sendfile|lockf'
status=0
for elf in "$@"; do
  [ -f "$elf" ] || { echo "check-time64: no file $elf" >&2; exit 2; }
  found=$(nm -D --undefined-only "$elf" | awk '{ sub(/@.*/, "", $2); print $2 }' | grep -Ex "$narrow" || true)
  if [ -n "$found" ]; then
    echo "$elf imports 32-bit time or file-offset functions:" $found
    echo "  (built without -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64?)"
    status=1
  else
    echo "$elf: 64-bit time and file offsets only ($(nm -D --undefined-only "$elf" | grep -c 'time64\|64@') such imports)"
  fi
done
exit $status
