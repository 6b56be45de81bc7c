# The Windows build (cmake/mingw-w64.cmake): one connector.exe that needs no
# DLL beside it, for Windows 10 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)

# libarchive installs no CMake package: its pkg-config file names what a
# static link needs only among its private libraries, and its headers must
# not expect a DLL.
set_property(TARGET PkgConfig::LIBARCHIVE APPEND PROPERTY
             INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
set_property(TARGET PkgConfig::LIBARCHIVE APPEND PROPERTY
             INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt)
# A static libcrypto needs the sockets and the certificate store after it on
# the link line.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
# The sockets of Asio, the certificate store and the access lists.
link_libraries(ws2_32 mswsock crypt32 advapi32)
