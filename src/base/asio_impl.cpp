// Asio and Beast are compiled once, here: the whole tree builds with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so other files only
// see their declarations instead of compiling the same implementation again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
