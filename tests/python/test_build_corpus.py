"""Construction over a fixed corpus of clouds (random, shell, circle, lattice,
pre-sorted, line, plane, duplicates, far offsets, tiny spreads, NaN / inf,
clusters; float and double; with and without masks and ids) gives exactly the
recorded pickled states. Any change meant to keep the construction's results
must leave the digests in data/build_corpus.json as they are; they change only
where a change of results is intended (the clouds far from the origin, where
rounding decides containment tests, were recorded again when points failing a
test only by rounding stopped entering support sets). The large cases are
checked by scripts/record_corpus.py."""

import pytest

import _bvh
import build_corpus as corpus

DIGESTS = corpus.load_digests()


@pytest.mark.parametrize("cloud", list(corpus.CLOUDS))
def test_states_match_the_recorded_digests(cloud):
    differ = []
    for case in corpus.small_cases():
        if case[0] != cloud:
            continue
        name = corpus.case_name(*case)
        if DIGESTS.get(name) != corpus.state_digest(corpus.build(_bvh, *case).__getstate__()):
            differ.append(name)
    assert not differ
