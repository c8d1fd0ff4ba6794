"""Opens the built documentation site in a real headless browser (chromium):
every page's DOM as the browser parsed it, every internal link and image
checked against the files and the anchors of the rendered pages, and
screenshots of the pages named on the command line.

    python scripts/docs_browser.py HTML_DIR SHOT_DIR [page.html ...]

Exit status 1 on any broken internal link, missing image or unrendered page.
"""
import html.parser
import os
import subprocess
import sys
import urllib.parse


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        for d in os.environ.get("PATH", "").split(os.pathsep):
            path = os.path.join(d, name)
            if os.access(path, os.X_OK):
                return path
    sys.exit("docs_browser.py: no chromium on PATH")


FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--allow-file-access-from-files", "--virtual-time-budget=3000"]


def dump_dom(exe, path):
    r = subprocess.run([exe, *FLAGS, "--dump-dom", "file://" + path],
                       capture_output=True, text=True, timeout=120)
    return r.stdout


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs, self.ids, self.svg_text = [], set(), False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        if tag == "a" and "name" in a:
            self.ids.add(a["name"])
        for key in ("href", "src"):
            if a.get(key) and not (tag == "link" and a.get("rel") == "preconnect"):
                self.refs.append((tag, key, a[key]))


def main():
    root, shots, pages = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    exe = browser()
    os.makedirs(shots, exist_ok=True)
    parsed = {}

    def page(path):
        if path not in parsed:
            dom = dump_dom(exe, path)
            p = Links()
            p.feed(dom)
            parsed[path] = (dom, p)
        return parsed[path]

    html_files = sorted(
        os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs
        if f.endswith(".html") and "_sources" not in d)
    broken, checked = [], 0
    for path in html_files:
        dom, p = page(path)
        if "</body>" not in dom and "<body" not in dom:
            broken.append(f"{os.path.relpath(path, root)}: the browser rendered nothing")
            continue
        for tag, key, ref in p.refs:
            url = urllib.parse.urlsplit(ref)
            if url.scheme or url.netloc or ref.startswith(("mailto:", "javascript:", "data:")):
                continue
            target = os.path.normpath(os.path.join(os.path.dirname(path),
                                                   urllib.parse.unquote(url.path))) \
                if url.path else path
            checked += 1
            where = f"{os.path.relpath(path, root)}: <{tag} {key}={ref!r}>"
            if not os.path.exists(target):
                broken.append(f"{where}: no file {os.path.relpath(target, root)}")
            elif url.fragment and target.endswith(".html") and target.startswith(root):
                if urllib.parse.unquote(url.fragment) not in page(target)[1].ids:
                    broken.append(f"{where}: no anchor #{url.fragment}")
    for name in pages:
        out = os.path.join(shots, name.replace("/", "-").replace(".html", ".png"))
        subprocess.run([exe, *FLAGS, "--window-size=1280,2400", f"--screenshot={out}",
                        "file://" + os.path.join(root, name)],
                       capture_output=True, timeout=120, check=True)
        if not os.path.getsize(out):
            broken.append(f"{name}: empty screenshot")
        print(f"docs_browser.py: screenshot {out}")
    for b in broken:
        print("docs_browser.py: BROKEN " + b, file=sys.stderr)
    print(f"docs_browser.py: {len(html_files)} pages opened in {os.path.basename(exe)}, "
          f"{checked} internal links and images checked, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
