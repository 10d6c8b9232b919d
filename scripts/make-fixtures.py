#!/usr/bin/env python3
"""Builds the derived parts of the offline sample store in fixtures/.

The game files (games/*.json and offers/*.json), me.json, the list of catalog slugs in
catalog.json, the featured slugs and the announcement in home.json and the entries of
library.json are written by hand. From them this script makes, deterministically:

- the build archives and single-file builds under builds/ (stand-in games: small POSIX
  shell scripts that print their environment and keep running for a few seconds);
- the "size" and "sha256" of every build whose address is a fixture:// file;
- the cover, header and screenshot images under img/;
- the game summaries in catalog.json, home.json and library.json, the home page's
  new, updated, popular and browser rows and its tag counts.

With --check nothing is written: the script fails when a file differs from what it
would write, so a hand edit cannot leave a build that fails to install.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import zipfile
from pathlib import Path

FIXTURE_SCHEME = "fixture://"
BUILD_PLATFORM = "linux"
SUMMARY_DROPS = (
    "description_md", "description_html", "screenshots", "controls", "engine", "website",
    "github_repo", "multiplayer", "latest", "releases", "in_library", "in_wishlist",
)
# Games whose build deliberately announces a digest its file cannot have.
WRONG_DIGEST_GAMES = {"checksum-trap"}
HOME_ROW_LENGTH = 8
# Fixed times and modes keep every archive byte-for-byte the same on every run.
ARCHIVE_TIME = (2024, 1, 1, 0, 0, 0)
ARCHIVE_MTIME = 1704067200
GAME_SECONDS = 6


class Output:
    """Collects what the script writes, or in check mode what differs."""

    def __init__(self, root: Path, check: bool):
        self.root = root
        self.check = check
        self.problems = []
        self.written = set()

    def problem(self, text: str):
        self.problems.append(text)

    def bytes(self, relative: str, data: bytes, mode: int = 0o644, compare=None):
        path = self.root / relative
        self.written.add(relative)
        if self.check:
            if not path.is_file():
                self.problem(f"{relative}: missing")
            elif (compare or (lambda old, new: old == new))(path.read_bytes(), data) is False:
                self.problem(f"{relative}: differs from what make-fixtures.py makes")
            return
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.is_file() or path.read_bytes() != data:
            path.write_bytes(data)
        os.chmod(path, mode)

    def json(self, relative: str, value):
        text = json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True) + "\n"
        # In check mode only the content counts, not the layout of the text.
        self.bytes(relative, text.encode("utf-8"), compare=lambda old, new: same_json(old, value))


def same_json(old: bytes, value) -> bool:
    try:
        return json.loads(old.decode("utf-8")) == value
    except (UnicodeDecodeError, ValueError):
        return False


def read_json(path: Path):
    return json.loads(path.read_text(encoding="utf-8"))


def shell_quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


def game_script(title: str, version: str) -> bytes:
    name = shell_quote(f"{title} {version}")
    return f"""#!/bin/sh
# A stand-in game of the offline sample store: it shows what the launcher gave it.
printf '%s is running (process %s)\\n' {name} "$$"
printf 'Started by the launcher: %s, game: %s\\n' "${{TOLVANE_LAUNCHER:-no}}" "${{TOLVANE_GAME:-unknown}}"
printf 'Working folder: %s\\n' "$(pwd)"
echo 'Environment:'
env | sort
sleep {GAME_SECONDS}
printf '%s has ended\\n' {name}
""".encode("utf-8")


def readme(title: str, version: str) -> bytes:
    return f"{title} {version}\n\nA sample build of the offline store. Start it from the launcher.\n".encode("utf-8")


def zip_bytes(members) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=ARCHIVE_TIME)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_STORED
            archive.writestr(info, data)
    return buffer.getvalue()


def tar_bytes(members) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        folders = sorted({str(Path(name).parents[i]) for name, _, _ in members
                          for i in range(len(Path(name).parents) - 1)})
        for folder in folders:
            info = tarfile.TarInfo(folder)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            info.mtime = ARCHIVE_MTIME
            archive.addfile(info)
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            info.mtime = ARCHIVE_MTIME
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def tar_gz_bytes(members) -> bytes:
    buffer = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buffer, mtime=0, compresslevel=9) as compressed:
        compressed.write(tar_bytes(members))
    return buffer.getvalue()


def same_tar_gz(old: bytes, new: bytes) -> bool:
    # Another zlib may compress differently; what must not change is the archive inside.
    try:
        return old == new or gzip.decompress(old) == gzip.decompress(new)
    except (OSError, EOFError):
        return False


def build_candidates(build):
    urls = []
    for key in ("download_url", "url"):
        url = build.get(key)
        if isinstance(url, str) and url and url not in urls:
            urls.append(url)
    return urls


def fixture_path(url: str):
    if not url.startswith(FIXTURE_SCHEME):
        return None
    rest = url[len(FIXTURE_SCHEME):]
    return None if ".." in rest else rest


def build_file(game, build):
    """The bytes, mode and comparison of the file a fixture build downloads."""
    title = game.get("title", game.get("slug", "Game"))
    version = build.get("version") or game.get("latest", {}).get("version", "")
    script = game_script(title, version)
    kind = build.get("kind", "")
    if kind == "zip":
        hint = build.get("exec", "")
        if not hint:
            raise ValueError(f"{game['slug']}: a zip build needs an exec hint")
        members = [(hint, script, 0o755), ("README.txt", readme(title, version), 0o644),
                   ("data/level-1.txt", b"a tiny level\n", 0o644)]
        return zip_bytes(members), 0o644, None
    if kind == "tar.gz":
        # No exec hint: the installer's search finds the one executable inside.
        folder = game["slug"]
        members = [(f"{folder}/{folder}", script, 0o755),
                   (f"{folder}/README.txt", readme(title, version), 0o644),
                   (f"{folder}/data/level-1.txt", b"a tiny level\n", 0o644)]
        return tar_gz_bytes(members), 0o644, lambda old, new: same_tar_gz(old, new)
    return script, 0o755, None


def make_builds(out: Output, game, relative: str):
    latest = game.get("latest")
    builds = latest.get("builds") if isinstance(latest, dict) else None
    if not isinstance(builds, list):
        return
    for build in builds:
        if not isinstance(build, dict):
            continue
        candidates = build_candidates(build)
        fixtures = [url for url in candidates if url.startswith(FIXTURE_SCHEME)]
        if not fixtures:
            continue
        paths = [fixture_path(url) for url in fixtures]
        if None in paths:
            out.problem(f"{relative}: fixture address with '..' in build {build.get('id')}")
            continue
        if build.get("platform") != BUILD_PLATFORM:
            out.problem(f"{relative}: fixture build {build.get('id')} is not for {BUILD_PLATFORM}")
            continue
        # The last address is the one that works; earlier ones may name files that are left out.
        target = paths[-1]
        data, mode, compare = build_file(game, build)
        out.bytes(target, data, mode, compare)
        on_disk = out.root / target
        actual = on_disk.read_bytes() if out.check and on_disk.is_file() else data
        digest = hashlib.sha256(actual).hexdigest()
        if game.get("slug") in WRONG_DIGEST_GAMES:
            digest = hashlib.sha256(actual + b" and then some").hexdigest()
        build["size"] = len(actual)
        build["sha256"] = digest


SVG_FONT = "font-family='DejaVu Sans, Verdana, sans-serif'"


def escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("'", "&apos;")


def svg(width: int, height: int, accent: str, body: str) -> bytes:
    return (f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' "
            f"viewBox='0 0 {width} {height}'>"
            f"<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'>"
            f"<stop offset='0' stop-color='{accent}'/><stop offset='1' stop-color='#10131a'/>"
            f"</linearGradient></defs><rect width='100%' height='100%' fill='url(#g)'/>{body}</svg>\n"
            ).encode("utf-8")


def make_images(out: Output, game):
    slug = game["slug"]
    title = escape(game.get("title", slug))
    tagline = escape(game.get("tagline", ""))
    accent = game.get("accent", "#ffb547")
    # Cover and header art carry no text: the page sets the title over them, and cards crop covers.
    spot = int(hashlib.sha256(slug.encode()).hexdigest()[:4], 16)
    images = {
        f"img/{slug}-cover.svg": svg(460, 215, accent,
            f"<circle cx='380' cy='60' r='90' fill='#ffffff' opacity='0.12'/>"
            f"<circle cx='{60 + spot % 200}' cy='{150 + spot % 40}' r='46' fill='#ffffff' opacity='0.08'/>"),
        f"img/{slug}-header.svg": svg(1280, 400, accent,
            f"<circle cx='1080' cy='120' r='260' fill='#ffffff' opacity='0.08'/>"
            f"<circle cx='{640 + spot % 300}' cy='{300 + spot % 60}' r='120' fill='#ffffff' opacity='0.05'/>"),
    }
    for number in (1, 2):
        images[f"img/{slug}-shot-{number}.svg"] = svg(1280, 720, accent,
            f"<rect x='{160 * number}' y='{400 - 60 * number}' width='420' height='220' rx='24' fill='#ffffff' "
            f"opacity='0.15'/><text x='64' y='660' {SVG_FONT} font-size='40' fill='#ffffff'>{title} - "
            f"screen {number}</text>")
    for relative, data in images.items():
        out.bytes(relative, data)


def summary(game):
    if not isinstance(game, dict):
        return game
    return {key: value for key, value in game.items() if key not in SUMMARY_DROPS}


def slug_of(value):
    if isinstance(value, dict):
        return value.get("slug")
    return value if isinstance(value, str) else None


def summaries_of(out: Output, games, values, where: str):
    result = []
    for value in values:
        slug = slug_of(value)
        if slug not in games:
            out.problem(f"{where}: no game file for {slug!r}")
            continue
        result.append(summary(games[slug]))
    return result


def integer(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


def make_home(out: Output, games, catalog):
    home = read_json(out.root / "home.json")
    home["featured"] = summaries_of(out, games, home.get("featured", []), "home.json featured")
    ordered = [summary(games[slug]) for slug in catalog]
    rows = {
        "new": sorted(ordered, key=lambda game: -integer(game.get("id"))),
        "updated": sorted(ordered, key=lambda game: game.get("updated_at", ""), reverse=True),
        "popular": sorted(ordered, key=lambda game: -integer(game.get("downloads"))),
    }
    for name, row in rows.items():
        home[name] = row[:HOME_ROW_LENGTH]
    home["browser"] = [game for game in ordered if game.get("playable_in_browser") is True]
    counts = {}
    for game in ordered:
        for tag in game.get("tags", []):
            counts[tag] = counts.get(tag, 0) + 1
    home["tags"] = [{"count": count, "tag": tag}
                    for tag, count in sorted(counts.items(), key=lambda item: (-item[1], item[0]))]
    out.json("home.json", home)


def make_library(out: Output, games):
    library = read_json(out.root / "library.json")
    for entry in library.get("games", []):
        slug = slug_of(entry.get("game"))
        if slug not in games:
            out.problem(f"library.json: no game file for {slug!r}")
            continue
        entry["game"] = summary(games[slug])
        entry["latest"] = games[slug].get("latest")
    out.json("library.json", library)


def check_addresses(out: Output, value, where: str, optional):
    """Every fixture:// address names a file, except the left-out first addresses of builds."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "download_url" and member in optional:
                continue
            check_addresses(out, member, where, optional)
    elif isinstance(value, list):
        for member in value:
            check_addresses(out, member, where, optional)
    elif isinstance(value, str) and value.startswith(FIXTURE_SCHEME):
        rest = fixture_path(value)
        if rest is None or not (out.root / rest).is_file():
            out.problem(f"{where}: {value} names no file")


def left_out_addresses(game):
    latest = game.get("latest") if isinstance(game, dict) else None
    optional = set()
    for build in (latest or {}).get("builds", []) if isinstance(latest, dict) else []:
        if isinstance(build, dict):
            candidates = [url for url in build_candidates(build) if url.startswith(FIXTURE_SCHEME)]
            optional.update(candidates[:-1])
    return optional


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="write nothing; fail when a file is out of date")
    parser.add_argument("--dir", type=Path, default=Path(__file__).resolve().parent.parent / "fixtures",
                        help="the fixtures folder (default: fixtures/ of this repository)")
    arguments = parser.parse_args()
    out = Output(arguments.dir, arguments.check)

    games = {}
    optional = set()
    game_files = sorted((out.root / "games").glob("*.json")) + sorted((out.root / "offers").glob("*.json"))
    for path in game_files:
        relative = path.relative_to(out.root).as_posix()
        game = read_json(path)
        if relative.startswith("games/"):
            if game.get("slug") != path.stem:
                out.problem(f"{relative}: its slug must be its file name")
            games[path.stem] = game
            make_images(out, game)
        make_builds(out, game, relative)
        optional.update(left_out_addresses(game))
        out.json(relative, game)

    catalog_file = read_json(out.root / "catalog.json")
    catalog_slugs = [slug_of(value) for value in catalog_file.get("games", [])]
    catalog_file["games"] = summaries_of(out, games, catalog_slugs, "catalog.json")
    catalog_slugs = [slug for slug in catalog_slugs if slug in games]
    out.json("catalog.json", catalog_file)
    make_home(out, games, catalog_slugs)
    make_library(out, games)

    for path in sorted(out.root.rglob("*.json")):
        relative = path.relative_to(out.root).as_posix()
        check_addresses(out, read_json(path), relative, optional)

    if out.check:
        for path in sorted(p for p in (out.root / "builds").rglob("*") if p.is_file()):
            relative = path.relative_to(out.root).as_posix()
            if relative not in out.written:
                out.problem(f"{relative}: no game file uses it")

    for problem in out.problems:
        print(f"make-fixtures: {problem}", file=sys.stderr)
    if out.problems:
        if out.check:
            print("make-fixtures: run scripts/make-fixtures.py to bring the fixtures up to date", file=sys.stderr)
        return 1
    if out.check:
        print(f"make-fixtures: {out.root} is up to date")
    return 0


if __name__ == "__main__":
    sys.exit(main())
