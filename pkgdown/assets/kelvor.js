// The site's one script of its own: fills each page's "On this page" box
// with links to the page's sections (the job the default pkgdown head gives
// to a script from a CDN), so that the site needs no other host.
document.addEventListener("DOMContentLoaded", function () {
  var toc = document.getElementById("toc");
  if (!toc) return;
  var headings = document.querySelectorAll("main h2, main h3");
  var list = document.createElement("ul");
  list.className = "nav nav-pills flex-column";
  headings.forEach(function (h) {
    if (h.hasAttribute("data-toc-skip")) return;
    var target = h.id || (h.parentElement && h.parentElement.id);
    if (!target) return;
    var item = document.createElement("li");
    var link = document.createElement("a");
    link.className = "nav-link";
    link.href = "#" + target;
    link.textContent = h.textContent.trim();
    if (h.tagName === "H3") link.style.paddingLeft = "1.5rem";
    item.appendChild(link);
    list.appendChild(item);
  });
  if (list.children.length > 0) {
    toc.appendChild(list);
  } else {
    toc.remove();
  }
});
