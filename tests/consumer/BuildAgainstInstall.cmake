# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, checks
# the run paths of the installed binaries, the installed configs and batch
# scripts, and the programs run from a moved prefix (scanning with the
# installed quick config), then builds and runs the consumer project in
# CONSUMER_DIR against it: with find_package(Sterfit), with plain compile lines
# from sterfit-config (--scan for the scan layer), and with those of
# pkg-config (sterfit, sterfit-scan) when it is there.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${line}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# No installed binary points into the folder ROOT was found in unless that
# is a system location: the run paths name the prefix's own library folder
# relative to the binary, and ROOT's only under /usr or /opt.
set(binaries ${prefix}/${LIBDIR}/libSterfit.so ${prefix}/bin/sterfit_make_inputs ${prefix}/bin/sterfit_example_fit)
if(EXISTS ${prefix}/${LIBDIR}/libSterfitScan.so)
  list(APPEND binaries ${prefix}/${LIBDIR}/libSterfitScan.so ${prefix}/bin/sterfit_scan)
endif()
set(expected_runpath "$ORIGIN/../${LIBDIR}")
if(ROOT_LIBRARY_DIR MATCHES "^/(usr|opt)/")
  string(APPEND expected_runpath ":${ROOT_LIBRARY_DIR}")
endif()
foreach(binary ${binaries})
  file(READ_ELF ${binary} RUNPATH runpath)
  if(NOT runpath STREQUAL expected_runpath)
    message(FATAL_ERROR "the installed ${binary} has the run path \"${runpath}\", not \"${expected_runpath}\"")
  endif()
endforeach()

# The example configs and the batch scripts are installed as they are.
foreach(pair "configs/quick.toml;${DATADIR}/configs/quick.toml" "configs/realistic.toml;${DATADIR}/configs/realistic.toml"
        "tools/cluster/sterfit_scan_array.sbatch;${DATADIR}/cluster/sterfit_scan_array.sbatch"
        "tools/cluster/sterfit_scan.sub;${DATADIR}/cluster/sterfit_scan.sub")
  list(GET pair 0 source)
  list(GET pair 1 installed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/${source} ${prefix}/${installed}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${prefix}/${installed} is not the installed ${source}")
  endif()
endforeach()
execute_process(COMMAND test -x ${prefix}/${DATADIR}/cluster/sterfit_scan_array.sbatch RESULT_VARIABLE not_executable)
if(NOT not_executable EQUAL 0)
  message(FATAL_ERROR "the installed job-array script is not executable")
endif()

# The prefix can be moved: the programs run from the new place in the
# environment that the installed sterfit-env prints, and the installed quick
# config scans a small generated set there.
set(moved ${WORK_DIR}/moved)
file(RENAME ${prefix} ${moved})
execute_process(COMMAND ${moved}/bin/sterfit-env OUTPUT_VARIABLE environment RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sterfit-env failed")
endif()
set(scan_run ":")
if(EXISTS ${moved}/bin/sterfit_scan)
  set(scan_run "sterfit_scan '${moved}/${DATADIR}/configs/quick.toml' --set 'inputs.folder=\"${WORK_DIR}/inputs\"' --set 'output=\"${WORK_DIR}/scan\"' --set grid.points=3 --quiet && test -s '${WORK_DIR}/scan/points.csv'")
endif()
run(sh -c "${environment}
sterfit_example_fit --version && sterfit_make_inputs --version && \
sterfit_make_inputs --out '${WORK_DIR}/inputs' --scale 0.01 >/dev/null && ${scan_run}")
# Without that environment a ROOT outside the system's folders is not found:
# nothing installed names it.
if(NOT ROOT_LIBRARY_DIR MATCHES "^/(usr|opt)/")
  execute_process(COMMAND env -u LD_LIBRARY_PATH ${moved}/bin/sterfit_make_inputs --version
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    message(FATAL_ERROR "the installed sterfit_make_inputs found ROOT without the environment of sterfit-env")
  endif()
endif()
file(RENAME ${moved} ${prefix})

# A user's programs find ROOT as the installed ones do, in that environment.
execute_process(COMMAND ${prefix}/bin/sterfit-env OUTPUT_VARIABLE environment)
function(run_in_environment)
  run(sh -c "${environment} exec \"$@\"" sh ${ARGN})
endfunction()

# The package names the ROOT it was built with, so the consumer is not told.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run_in_environment(${WORK_DIR}/cmake-build/sterfit_consumer)
if(EXISTS ${prefix}/${LIBDIR}/libSterfitScan.so)
  run_in_environment(${WORK_DIR}/cmake-build/sterfit_scan_consumer)
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
find_program(PKG_CONFIG pkg-config)
# Each program with the compile lines that name its libraries.
set(builds "consumer|${prefix}/bin/sterfit-config --cflags --libs")
if(PKG_CONFIG)
  list(APPEND builds "consumer|${PKG_CONFIG} --cflags --libs sterfit")
endif()
if(EXISTS ${prefix}/${LIBDIR}/libSterfitScan.so)
  list(APPEND builds "scan_consumer|${prefix}/bin/sterfit-config --cflags --libs --scan")
  if(PKG_CONFIG)
    list(APPEND builds "scan_consumer|${PKG_CONFIG} --cflags --libs sterfit-scan")
  endif()
endif()
set(k 0)
foreach(build ${builds})
  string(REPLACE "|" ";" build "${build}")
  list(GET build 0 program)
  list(GET build 1 flag_command)
  separate_arguments(flag_command UNIX_COMMAND "${flag_command}")
  execute_process(COMMAND ${flag_command} OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${flag_command}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  math(EXPR k "${k} + 1")
  run(${CXX} ${CONSUMER_DIR}/${program}.cxx -o ${WORK_DIR}/${program}_plain_${k} ${flags})
  run_in_environment(${WORK_DIR}/${program}_plain_${k})
endforeach()
