(function(){var ready=function(){document.documentElement.dataset.main="loaded";};if(document.readyState!=="loading"){ready();}else{document.addEventListener("DOMContentLoaded",ready);}})();
