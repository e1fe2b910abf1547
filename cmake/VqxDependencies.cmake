# Dependencies shared by several folders. ITK's USE_FILE is deliberately not
# included here: it brings ITK's bundled NIfTI headers, which clash with the
# system NIfTI library, so only the toolkit programs' own folders include it.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)

# vnl comes with ITK; the engines link it without the image IO factories.
find_package(ITK 5.2 REQUIRED COMPONENTS ITKVNL)
if(NOT TARGET vqx::vnl)
  add_library(vqx_vnl INTERFACE)
  target_include_directories(vqx_vnl SYSTEM INTERFACE ${ITK_INCLUDE_DIRS})
  target_link_libraries(vqx_vnl INTERFACE ${ITK_LIBRARIES})
  add_library(vqx::vnl ALIAS vqx_vnl)
endif()

# The packaged CMake config of the NIfTI library is broken; find it by hand.
find_path(NIFTI_INCLUDE_DIR nifti1_io.h PATHS /usr/include/nifti NO_DEFAULT_PATH)
find_library(NIFTI_IO_LIBRARY niftiio)
find_library(ZNZ_LIBRARY znz)
find_package(ZLIB REQUIRED)
if(NIFTI_INCLUDE_DIR AND NIFTI_IO_LIBRARY AND ZNZ_LIBRARY AND NOT TARGET vqx::nifti)
  add_library(vqx_nifti INTERFACE)
  target_include_directories(vqx_nifti SYSTEM INTERFACE ${NIFTI_INCLUDE_DIR})
  target_compile_definitions(vqx_nifti INTERFACE HAVE_ZLIB)
  target_link_libraries(vqx_nifti INTERFACE ${NIFTI_IO_LIBRARY} ${ZNZ_LIBRARY} ZLIB::ZLIB m)
  add_library(vqx::nifti ALIAS vqx_nifti)
endif()

find_path(NEWMAT_INCLUDE_DIR newmat/newmat.h)
find_library(NEWMAT_LIBRARY newmat)
if(NEWMAT_INCLUDE_DIR AND NEWMAT_LIBRARY AND NOT TARGET vqx::newmat)
  add_library(vqx_newmat INTERFACE)
  target_include_directories(vqx_newmat SYSTEM INTERFACE ${NEWMAT_INCLUDE_DIR})
  target_link_libraries(vqx_newmat INTERFACE ${NEWMAT_LIBRARY})
  add_library(vqx::newmat ALIAS vqx_newmat)
endif()

# Registers a GoogleTest executable built from the given sources.
function(vqx_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
