# Debian's hardening flags for every target: fortified libc calls, the stack protector,
# read-only relocations bound at start (relro, bindnow); PIE is Debian's compilers' default.
# They come from dpkg-buildflags, so the build follows what the distribution asks of its
# packages; the optimisation and debug flags stay the build type's, and of the warnings only the
# format checks are taken (-Wdate-time would flag the version banner's __DATE__, which
# SOURCE_DATE_EPOCH already makes reproducible).
set(UPDATER_HARDENING_COMPILE "")
set(UPDATER_HARDENING_LINK "")
find_program(UPDATER_DPKG_BUILDFLAGS dpkg-buildflags)
if(UPDATER_DPKG_BUILDFLAGS)
  set(maint_options "hardening=+all")
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}"
              ${UPDATER_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag ${flags})
      if(kind STREQUAL LDFLAGS)
        if(flag MATCHES "^-Wl,|^-f|^-pie$")
          list(APPEND UPDATER_HARDENING_LINK ${flag})
        endif()
      elseif(flag MATCHES "^-D|^-Wformat$|^-Werror=format-security$"
             OR (flag MATCHES "^-f" AND NOT flag MATCHES "^-f(file|debug|macro)-prefix-map="))
        list(APPEND UPDATER_HARDENING_COMPILE ${flag})
      endif()
    endforeach()
  endforeach()
else()
  # Outside Debian: the same set as dpkg-buildflags gives on Debian 12 with hardening=+all.
  set(UPDATER_HARDENING_COMPILE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
  set(UPDATER_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)
endif()
list(REMOVE_DUPLICATES UPDATER_HARDENING_COMPILE)

# Fortified calls need the optimiser; an unoptimised build would only get glibc's warning.
foreach(flag ${UPDATER_HARDENING_COMPILE})
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(${UPDATER_HARDENING_LINK})

string(JOIN " " flags ${UPDATER_HARDENING_COMPILE} ${UPDATER_HARDENING_LINK})
message(STATUS "Hardening: ${flags}")
