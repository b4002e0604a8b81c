# Windows (MinGW-w64) build settings, included from the top-level file.
#
# Header-only libraries come from the build machine's include folder through
# a folder that holds only them, so the Linux system headers stay out of the
# way. OpenSSL and protobuf come from TARVEX_WIN_DEPS (scripts/windows-deps,
# searched through the toolchain file).

set(TARVEX_HOST_INCLUDE_DIR /usr/include CACHE PATH "Build machine's folder with boost/ and nlohmann/")
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(lib boost nlohmann)
  if(NOT EXISTS ${host_include}/${lib})
    file(CREATE_LINK ${TARVEX_HOST_INCLUDE_DIR}/${lib} ${host_include}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(host_headers INTERFACE)
target_include_directories(host_headers SYSTEM INTERFACE ${host_include})
add_library(Boost::headers ALIAS host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS host_headers)
add_library(boost_url_headers INTERFACE)
target_link_libraries(boost_url_headers INTERFACE host_headers)
target_compile_definitions(boost_url_headers INTERFACE BOOST_URL_NO_LIB)
add_library(Boost::url ALIAS boost_url_headers)

# Windows 10 and later; Asio needs the sockets libraries.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio picks its thread type by whether _POSIX_THREADS is defined when it is
# first included, which MinGW's pthread.h does: a file that includes <thread>
# or <mutex> before Asio gets POSIX threads, one that includes Asio first
# gets Windows threads. The two disagree on the layout of the I/O context's
# internal thread, and with inline functions picked from either, a thread
# made as one was joined as the other: memory written after it was freed,
# crashes at random under Wine. Every file now says the same.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
link_libraries(ws2_32 mswsock)
# One self-contained executable: no MinGW runtime DLLs beside it; release
# builds leave out the symbols.
add_link_options(-static $<$<CONFIG:Release>:-s>)
