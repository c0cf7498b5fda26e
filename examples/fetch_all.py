"""A small async program: fetch pages, keep the ones that load, report sizes."""


async def fetch(url: str) -> str:
    return url * 2


async def load_size(url: str) -> int:
    return len(await fetch(url))


def total(sizes: list[int], scale: int) -> int:
    result = 0
    for size in sizes:
        result += size * scale
    return result


def remember(seen: list[str], url: str) -> None:
    seen.append(url)


async def main(urls: list[str]) -> int:
    seen = []
    sizes = []
    for url in urls:
        remember(seen, url)
        sizes.append(await load_size(url) + len(url))
    first = await load_size(urls[0]) * 2 + await load_size(urls[-1])
    return total(sizes, 1) + first
