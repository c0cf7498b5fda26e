"""Keeping tallies: helpers that change the caller's lists through local
names, and a recorder whose closure rebinds the list it captures."""


def add_words(words: list[str], line: str) -> None:
    target = words
    for word in line.split():
        target.append(word)


def pad_rows(table: list[list[int]], width: int) -> int:
    total = 0
    for row in table:
        row.append(0)
        total += len(row)
    return total + width


def make_recorder(start: int):
    seen = []

    def record(value: int) -> int:
        nonlocal seen
        seen = seen + [value + start]
        return len(seen)

    return record


def main(words: list[str]) -> int:
    add_words(words, "a b c")
    record = make_recorder(1)
    return record(pad_rows([[1], [2, 3]], len(words)))
