# varnel_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest program and registers each of its cases with ctest.
# Engine tests carry the label "engine" so the sanitizer run can pick them.
#
# Compile time rules a test run on a small machine, so a test program's own
# sources build lighter than the code they test:
# - they compile with -Og in every build type but Debug; the libraries under
#   test keep the build's level and every build's sanitizers apply to both,
#   only the test bodies, which drive that code, are optimised less (at half
#   the compile time of -O2, or of -O1 with UndefinedBehaviorSanitizer);
# - they share one precompiled header of GoogleTest and the standard library
#   per build folder, one for the engine's tests and one with Qt for the
#   application's (a program whose LIBS name Qt6::Test).
# VARNEL_PRECOMPILE_HEADERS=OFF builds them without the shared header.
include(GoogleTest)
set(VARNEL_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Og>)

# What the shared headers hold: only headers from outside the project, which
# seldom change, so an edit of our own headers rebuilds no header here.
set(_varnel_test_pch_std
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility> <vector>
  <gtest/gtest.h> <gmock/gmock.h>)
# The Qt headers the application's sources and tests include most; app_core
# precompiles them too (app/CMakeLists.txt).
set(VARNEL_QT_PRECOMPILED_HEADERS
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QGuiApplication>
  <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QObject> <QPointer> <QQmlEngine>
  <QQuickItem> <QQuickWindow> <QRegularExpression> <QString> <QStringList> <QTemporaryDir>
  <QTimer> <QUrl> <QVariant> <QVariantMap>)

# The program that builds a shared header: an empty main with the same
# compile options and usage requirements as the tests that reuse its header
# (GCC takes a precompiled header only under the same code generation flags).
function(_varnel_test_pch_carrier carrier)
  cmake_parse_arguments(C "" "" "LIBS;HEADERS" ${ARGN})
  set(main ${CMAKE_BINARY_DIR}/${carrier}.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${carrier} ${main})
  target_link_libraries(${carrier} PRIVATE ${C_LIBS})
  target_compile_options(${carrier} PRIVATE ${VARNEL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${carrier} PRIVATE ${C_HEADERS})
endfunction()

function(varnel_add_test name)
  if(NOT VARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VARNEL_TEST_COMPILE_OPTIONS})
  if(VARNEL_PRECOMPILE_HEADERS)
    if("Qt6::Test" IN_LIST T_LIBS)
      set(carrier varnel_app_test_pch)
      if(NOT TARGET ${carrier})
        # Without Qt6::Test: its QT_TESTCASE_BUILDDIR differs from folder to
        # folder, and a header built under one value is refused under another.
        _varnel_test_pch_carrier(${carrier} LIBS app_core GTest::gmock
          HEADERS ${_varnel_test_pch_std} ${VARNEL_QT_PRECOMPILED_HEADERS})
      endif()
    else()
      set(carrier varnel_test_pch)
      if(NOT TARGET ${carrier})
        _varnel_test_pch_carrier(${carrier} LIBS GTest::gmock HEADERS ${_varnel_test_pch_std})
      endif()
    endif()
    target_precompile_headers(${name} REUSE_FROM ${carrier})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()
