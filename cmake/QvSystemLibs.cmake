# The system libraries under the library's layers (XDR, MUNGE, TLS and digests, compression),
# as link items that each program chooses between: the shared libraries by default, or their
# static archives for a program marked with qv_static_system_libs(EXE).
#
# A program that runs once per request (a command, the starter of every job) spends most of its
# start in the dynamic loader: seventeen shared objects (libtirpc alone brings six Kerberos
# ones) and their symbol look-ups. Linked into the program, with the C++ runtime, the loader has
# libc and libm left, which halves the start of a command. Daemons keep the shared form.
#
# QV_STATIC_PROGRAMS=OFF keeps every program on the shared libraries; so do the sanitizer
# builds (their runtimes expect the shared C++ runtime) and a machine without the archives.
option(QV_STATIC_PROGRAMS "link the system libraries statically into the commands and the starter" ON)

set(QV_STATIC_SYSTEM_OK OFF)
if(QV_STATIC_PROGRAMS AND QV_SANITIZE STREQUAL "")
  find_library(QV_TIRPC_ARCHIVE NAMES libtirpc.a)
  find_library(QV_MUNGE_ARCHIVE NAMES libmunge.a)
  find_library(QV_SSL_ARCHIVE NAMES libssl.a)
  find_library(QV_CRYPTO_ARCHIVE NAMES libcrypto.a)
  find_library(QV_Z_ARCHIVE NAMES libz.a)
  if(QV_TIRPC_ARCHIVE AND QV_MUNGE_ARCHIVE AND QV_SSL_ARCHIVE AND QV_CRYPTO_ARCHIVE AND QV_Z_ARCHIVE)
    set(QV_STATIC_SYSTEM_OK ON)
  else()
    message(STATUS "Qorvane: static archives of the system libraries not found; every program links them shared")
  endif()
endif()

# qv_system_lib(VAR SHARED_ITEM ARCHIVE): VAR becomes the link item that resolves to ARCHIVE in
# a program marked static and to SHARED_ITEM everywhere else.
function(qv_system_lib var shared archive)
  if(QV_STATIC_SYSTEM_OK)
    set(${var} "$<IF:$<BOOL:$<TARGET_PROPERTY:QV_STATIC_SYSTEM_LIBS>>,${archive},${shared}>" PARENT_SCOPE)
  else()
    set(${var} "${shared}" PARENT_SCOPE)
  endif()
endfunction()

qv_system_lib(QV_TIRPC_LIB PkgConfig::TIRPC "${QV_TIRPC_ARCHIVE}")
qv_system_lib(QV_MUNGE_LIB "${MUNGE_LIBRARY}" "${QV_MUNGE_ARCHIVE}")
qv_system_lib(QV_SSL_LIB OpenSSL::SSL "${QV_SSL_ARCHIVE}")
qv_system_lib(QV_CRYPTO_LIB OpenSSL::Crypto "${QV_CRYPTO_ARCHIVE}")
qv_system_lib(QV_Z_LIB ZLIB::ZLIB "${QV_Z_ARCHIVE}")

# Marks EXE to link the archives and the C++ runtime statically (nothing without the archives).
function(qv_static_system_libs exe)
  if(QV_STATIC_SYSTEM_OK)
    set_target_properties(${exe} PROPERTIES QV_STATIC_SYSTEM_LIBS ON)
    target_link_options(${exe} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
