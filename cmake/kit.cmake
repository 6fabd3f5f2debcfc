# The Windows kit zip, made from both cross-built DLLs (target tessik_kit, part of ALL).
find_program(TSK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(TSK_ZIP zip REQUIRED)
set(TSK_KIT ${CMAKE_BINARY_DIR}/tessik32-${PROJECT_VERSION}-windows.zip)
add_custom_command(OUTPUT ${TSK_KIT}
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/windows/make-kit.sh ${TSK_KIT}
            ${PROJECT_SOURCE_DIR}/include/tessik32.h ${TSK_LLVM_DLLTOOL}
            ${TSK_WIN32_DIR}/bin/tessik32.dll ${TSK_WIN32_DIR}/bin/tessik32.def
            ${TSK_WIN64_DIR}/bin/tessik32.dll ${TSK_WIN64_DIR}/bin/tessik32.def
    DEPENDS ${TSK_WIN32_DIR}/bin/tessik32.dll ${TSK_WIN64_DIR}/bin/tessik32.dll
            ${PROJECT_SOURCE_DIR}/src/frame/tessik32.def
            ${PROJECT_SOURCE_DIR}/include/tessik32.h
            ${PROJECT_SOURCE_DIR}/packaging/windows/make-kit.sh
            ${PROJECT_SOURCE_DIR}/packaging/windows/CALLERS.txt
    VERBATIM)
add_custom_target(tessik_kit ALL DEPENDS ${TSK_KIT})
add_dependencies(tessik_kit tessik_win32 tessik_win64)
