# Installation: the library with its public headers, the programs, a CMake
# package exporting Sterfit::Sterfit (with its ROOT dependency, and
# Sterfit::SterfitScan when the scan layer is built), the pkg-config files
# sterfit.pc and sterfit-scan.pc and sterfit-config, which print a compile
# line for plain compilers, sterfit-env, which prints the environment of the
# installed programs, and the example configs and batch scripts under
# share/sterfit.  The scan layer and program are installed when they are built.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STERFIT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sterfit)

# Inside the build tree the headers come from the sources; once installed,
# from the include folder of the prefix.
set_target_properties(Sterfit PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/inc>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

# Installed binaries find the project's libraries beside themselves, by a run
# path relative to their own folder, so an installed prefix can be moved.
# ROOT's libraries are found at run time by the dynamic loader: ROOT's own
# setup (thisroot.sh) or `eval "$(PREFIX/bin/sterfit-env)"` puts their folder
# on LD_LIBRARY_PATH.  Only a ROOT in a system location (under /usr or /opt) is
# named in the run path too; a ROOT in a user's folder, such as the pinned
# wheel in ~/.cache, never is, so no installed binary points into it.
set(STERFIT_INSTALLED_TARGETS Sterfit sterfit_make_inputs sterfit_example_fit SterfitScan sterfit_scan)
set(STERFIT_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
if(ROOT_LIBRARY_DIR MATCHES "^/(usr|opt)/")
  list(APPEND STERFIT_INSTALL_RPATH ${ROOT_LIBRARY_DIR})
endif()
set(STERFIT_BUILT_INSTALLED_TARGETS)
foreach(target ${STERFIT_INSTALLED_TARGETS})
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${STERFIT_INSTALL_RPATH}" INSTALL_RPATH_USE_LINK_PATH OFF)
    list(APPEND STERFIT_BUILT_INSTALLED_TARGETS ${target})
  endif()
endforeach()
# What `make install` builds: the installed targets and nothing else (no tests).
add_custom_target(sterfit_installed DEPENDS ${STERFIT_BUILT_INSTALLED_TARGETS})

install(TARGETS Sterfit EXPORT SterfitTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/inc/Sterfit.h ${PROJECT_SOURCE_DIR}/inc/SterfitVersion.h ${PROJECT_SOURCE_DIR}/inc/SterfitErrors.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS sterfit_make_inputs sterfit_example_fit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT SterfitTargets NAMESPACE Sterfit:: DESTINATION ${STERFIT_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SterfitConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/SterfitConfig.cmake
                              INSTALL_DESTINATION ${STERFIT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/SterfitConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/SterfitConfig.cmake ${PROJECT_BINARY_DIR}/install/SterfitConfigVersion.cmake
        DESTINATION ${STERFIT_INSTALL_CMAKEDIR})

# The compile line of a plain compiler: C++17, the Sterfit and ROOT header
# folders, the libraries with run paths to both library folders.  The wheel's
# bundled freetype names a libpng symbol that is never reached, hence
# --allow-shlib-undefined (as for the project's own programs).
set(STERFIT_ROOT_LIBRARIES Core RIO Tree Hist Matrix MathCore Minuit2 Gpad Graf)
list(TRANSFORM STERFIT_ROOT_LIBRARIES PREPEND -l)
list(JOIN STERFIT_ROOT_LIBRARIES " " STERFIT_ROOT_LIBS)
set(STERFIT_ROOT_CFLAGS "-std=c++17 -pthread -I${ROOT_INCLUDE_DIRS}")
set(STERFIT_ROOT_LDFLAGS
    "-L${ROOT_LIBRARY_DIR} -Wl,-rpath,${ROOT_LIBRARY_DIR} ${STERFIT_ROOT_LIBS} -pthread -Wl,--allow-shlib-undefined")
if(TARGET SterfitScan)
  set(STERFIT_HAVE_SCAN yes)
else()
  set(STERFIT_HAVE_SCAN no)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/sterfit.pc.in ${PROJECT_BINARY_DIR}/install/sterfit.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/sterfit-config.in ${PROJECT_BINARY_DIR}/install/sterfit-config @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/sterfit-env.in ${PROJECT_BINARY_DIR}/install/sterfit-env @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/sterfit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(PROGRAMS ${PROJECT_BINARY_DIR}/install/sterfit-config ${PROJECT_BINARY_DIR}/install/sterfit-env
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# The example configs of sterfit_scan and the batch scripts of its job arrays.
set(STERFIT_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/sterfit)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/configs/ DESTINATION ${STERFIT_INSTALL_DATADIR}/configs
        FILES_MATCHING PATTERN "*.toml")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/cluster/ DESTINATION ${STERFIT_INSTALL_DATADIR}/cluster
        USE_SOURCE_PERMISSIONS)

# The scan layer and its program, when this build has them.
if(TARGET SterfitScan)
  set_target_properties(SterfitScan PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                        "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/inc>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  install(TARGETS SterfitScan EXPORT SterfitTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/SterfitScan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.h")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sterfit-scan.pc.in ${PROJECT_BINARY_DIR}/install/sterfit-scan.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/sterfit-scan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
if(TARGET sterfit_scan)
  install(TARGETS sterfit_scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# A separate project that finds the installed package, and a plain compile
# line from sterfit-config, each built against a fresh installation and run.
# A sanitized library cannot be linked into a program that is not.
if(BUILD_TESTING AND NOT STERFIT_SANITIZE)
  add_test(NAME InstalledPackageConsumer
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/consumer-test
                   -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/consumer -DROOT_LIBRARY_DIR=${ROOT_LIBRARY_DIR}
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DDATADIR=${STERFIT_INSTALL_DATADIR}
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DCXX=${CMAKE_CXX_COMPILER} -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${PROJECT_SOURCE_DIR}/tests/consumer/BuildAgainstInstall.cmake)
  set_tests_properties(InstalledPackageConsumer PROPERTIES TIMEOUT 600)
endif()
