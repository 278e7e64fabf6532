document.documentElement.toggleAttribute("data-mq-max-width-639px", matchMedia("(max-width:639px)").matches);
