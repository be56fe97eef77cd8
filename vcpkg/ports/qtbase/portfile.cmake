# Qt is not built here: the official installer's Qt (QT_ROOT_DIR, handed to every port
# by the x64-windows-qt triplet) serves the ports that depend on it.
if(NOT DEFINED ENV{QT_ROOT_DIR} OR NOT EXISTS "$ENV{QT_ROOT_DIR}/lib/cmake/Qt6/Qt6Config.cmake")
    message(FATAL_ERROR "Set QT_ROOT_DIR to the installer's MSVC Qt, e.g. C:/Qt/6.8.3/msvc2022_64")
endif()
set(VCPKG_POLICY_EMPTY_PACKAGE enabled)
