// Settings for Boost's Asio and Beast, in the source rather than the build
// files so that every compile of the service (and of a check of it) sees
// the same ones. Included before any Asio or Beast header.
#pragma once

// Beast takes and gives std::string_view rather than boost::string_view.
#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#endif

// None of Asio's deprecated interfaces.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED 1
#endif

// Boost 1.74's Asio takes std::invoke_result only on MSVC and otherwise
// falls back to std::result_of, which C++20 removed (libc++ drops it in
// C++20 mode and later). invoke_result exists in every C++17 library:
// use it everywhere, as later Asio releases do.
#if !defined(BOOST_ASIO_HAS_STD_INVOKE_RESULT) && __cplusplus >= 201703L
#define BOOST_ASIO_HAS_STD_INVOKE_RESULT 1
#endif
