# MELVO_SANITIZE=address,undefined (or thread) instruments everything built here.
if(MELVO_SANITIZE)
    add_compile_options(-fsanitize=${MELVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${MELVO_SANITIZE})
endif()
