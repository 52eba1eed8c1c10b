# SPDX-License-Identifier: MIT
# Read by cpack before it builds a package. Without dpkg-shlibdeps the
# Debian package would quietly get no dependencies, and without file CPack
# stops with no word of what to install.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(missing "")
    find_program(CRSTRIP_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(NOT CRSTRIP_DPKG_SHLIBDEPS)
        string(APPEND missing " dpkg-dev (dpkg-shlibdeps)")
    endif()
    find_program(CRSTRIP_FILE file)
    if(NOT CRSTRIP_FILE)
        string(APPEND missing " file")
    endif()
    if(missing)
        message(FATAL_ERROR "The Debian package's dependencies are computed with "
                            "Debian packages that are missing:${missing}")
    endif()
endif()
