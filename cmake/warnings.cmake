# Warnings on for every target of the project; MELVO_WERROR makes them fatal.
function(melvo_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(MELVO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
