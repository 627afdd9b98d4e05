// Asio's TLS layer, compiled once (see asio_impl.cpp). Its own file: only programs that use
// TLS pull it in from the archive.
#include <boost/asio/ssl/impl/src.hpp>
