# Installation: the library with its public headers, the programs, a CMake
# package exporting Sterfit::Sterfit (with its ROOT dependency, and
# Sterfit::SterfitScan when the scan layer is built), a
# pkg-config file and sterfit-config, which print a compile line for plain
# compilers.  The scan layer and program are installed when they are built.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STERFIT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sterfit)

# Inside the build tree the headers come from the sources; once installed,
# from the include folder of the prefix.
set_target_properties(Sterfit PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/inc>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

# Installed binaries find ROOT's libraries by its real library folder (the
# wheel's exported targets name a staging folder that only a symbolic link
# makes valid) and the project's libraries beside themselves.
set(STERFIT_INSTALLED_TARGETS Sterfit sterfit_make_inputs sterfit_example_fit SterfitScan sterfit_scan)
foreach(target ${STERFIT_INSTALLED_TARGETS})
  if(TARGET ${target})
    set_property(TARGET ${target} PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};${ROOT_LIBRARY_DIR}")
  endif()
endforeach()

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
configure_file(${PROJECT_SOURCE_DIR}/cmake/sterfit.pc.in ${PROJECT_BINARY_DIR}/install/sterfit.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/sterfit-config.in ${PROJECT_BINARY_DIR}/install/sterfit-config @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/sterfit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(PROGRAMS ${PROJECT_BINARY_DIR}/install/sterfit-config DESTINATION ${CMAKE_INSTALL_BINDIR})

# The scan layer and its program, when this build has them.
if(TARGET SterfitScan)
  set_target_properties(SterfitScan PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                        "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/inc>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  install(TARGETS SterfitScan EXPORT SterfitTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/SterfitScan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.h")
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
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DCXX=${CMAKE_CXX_COMPILER} -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${PROJECT_SOURCE_DIR}/tests/consumer/BuildAgainstInstall.cmake)
  set_tests_properties(InstalledPackageConsumer PROPERTIES TIMEOUT 600)
endif()
