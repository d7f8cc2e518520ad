# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, then
# builds and runs the consumer project in CONSUMER_DIR against it twice: with
# find_package(Sterfit), with a plain compile line from sterfit-config, and
# with one from pkg-config when it is there.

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

# The installed library finds ROOT's libraries by its own run path.
file(READ_ELF ${prefix}/${LIBDIR}/libSterfit.so RUNPATH runpath)
string(FIND "${runpath}" "${ROOT_LIBRARY_DIR}" at)
if(at LESS 0)
  message(FATAL_ERROR "the installed libSterfit.so has the run path \"${runpath}\", without ${ROOT_LIBRARY_DIR}")
endif()

# The installed programs run without any environment setup.
run(${prefix}/bin/sterfit_example_fit --help)

# The package names the ROOT it was built with, so the consumer is not told.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/sterfit_consumer)
if(EXISTS ${prefix}/${LIBDIR}/libSterfitScan.so)
  run(${WORK_DIR}/cmake-build/sterfit_scan_consumer)
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
find_program(PKG_CONFIG pkg-config)
set(flag_commands "${prefix}/bin/sterfit-config --cflags --libs")
if(PKG_CONFIG)
  list(APPEND flag_commands "${PKG_CONFIG} --cflags --libs sterfit")
endif()
set(k 0)
foreach(flag_command ${flag_commands})
  separate_arguments(flag_command UNIX_COMMAND "${flag_command}")
  execute_process(COMMAND ${flag_command} OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${flag_command}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  math(EXPR k "${k} + 1")
  run(${CXX} ${CONSUMER_DIR}/consumer.cxx -o ${WORK_DIR}/consumer_plain_${k} ${flags})
  run(${WORK_DIR}/consumer_plain_${k})
endforeach()
