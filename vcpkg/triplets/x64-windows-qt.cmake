# x64-windows, with the Qt of the official installer (QT_ROOT_DIR) visible to every port
# that builds against Qt (QCoro, QtKeychain).
set(VCPKG_TARGET_ARCHITECTURE x64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE dynamic)
set(VCPKG_ENV_PASSTHROUGH QT_ROOT_DIR)
if(DEFINED ENV{QT_ROOT_DIR})
    file(TO_CMAKE_PATH "$ENV{QT_ROOT_DIR}" _quorvel_qt)
    set(VCPKG_CMAKE_CONFIGURE_OPTIONS "-DCMAKE_PREFIX_PATH=${_quorvel_qt}")
endif()
