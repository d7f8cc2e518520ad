# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR, then
# builds and runs the consumer project in CONSUMER_DIR against it twice: with
# find_package(Sterfit), and with a plain compile line from sterfit-config.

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

execute_process(COMMAND ${prefix}/bin/sterfit-config --cflags --libs OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sterfit-config --cflags --libs failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${CONSUMER_DIR}/consumer.cxx -o ${WORK_DIR}/consumer_plain ${flags})
run(${WORK_DIR}/consumer_plain)
