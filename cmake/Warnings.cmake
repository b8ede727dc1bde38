# Flags of our own targets only; third-party code never links this.
add_library(tavl_warnings INTERFACE)
target_compile_options(tavl_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2 -Wcast-qual -Wduplicated-cond -Wlogical-op)
if(TAVL_WERROR)
    target_compile_options(tavl_warnings INTERFACE -Werror)
endif()
if(TAVL_SANITIZE AND TAVL_TSAN)
    message(FATAL_ERROR "TAVL_SANITIZE and TAVL_TSAN cannot be combined")
endif()
if(TAVL_SANITIZE)
    target_compile_options(tavl_warnings INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(tavl_warnings INTERFACE -fsanitize=address,undefined)
endif()
if(TAVL_TSAN)
    target_compile_options(tavl_warnings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(tavl_warnings INTERFACE -fsanitize=thread)
endif()
