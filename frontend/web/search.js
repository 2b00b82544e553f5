// Market search: what traders type to find a market. Ticker roots (CL, GC, 6J, ZN, BTC) find
// their market alone; otherwise every typed word must start a word of the market's name, its
// key, its root, its category or one of its common names ("nat gas", crude, yen, dow).

// Exchange ticker root and common names of every market.
const WORDS = {
  wti_crude: ['CL', 'oil crude wti usoil light sweet'],
  brent_crude: ['BZ', 'oil crude brent ukoil brn'],
  natural_gas: ['NG', 'natgas nat gas henry hub'],
  gasoline: ['RB', 'rbob gas unleaded'],
  gold: ['GC', 'xau bullion'],
  silver: ['SI', 'xag bullion'],
  copper: ['HG', 'hg'],
  platinum: ['PL', 'xpt'],
  corn: ['ZC', 'maize grain grains'],
  wheat: ['ZW', 'srw grain grains'],
  soybeans: ['ZS', 'soy beans grain grains'],
  soybean_oil: ['ZL', 'soy bean oil soyoil'],
  sugar: ['SB', 'sugar'],
  coffee: ['KC', 'arabica'],
  cotton: ['CT', 'cotton'],
  orange_juice: ['OJ', 'oj fcoj juice'],
  cocoa: ['CC', 'cacao'],
  live_cattle: ['LE', 'cattle cows beef'],
  feeder_cattle: ['GF', 'cattle feeders beef'],
  lean_hogs: ['HE', 'hogs pork pigs'],
  class_iii_milk: ['DC', 'milk dairy'],
  es_sp500: ['ES', 'spx spoo sp500 s&p stocks equities'],
  nq_nasdaq: ['NQ', 'ndx nasdaq tech stocks equities'],
  ym_dow: ['YM', 'dow djia stocks equities'],
  rty_russell: ['RTY', 'russell small caps stocks equities'],
  usdx: ['DX', 'dxy dollar usd greenback'],
  eur_fx: ['6E', 'eur euro eurusd'],
  gbp_fx: ['6B', 'gbp pound sterling cable gbpusd'],
  cad_fx: ['6C', 'cad loonie usdcad'],
  jpy_fx: ['6J', 'jpy yen usdjpy'],
  chf_fx: ['6S', 'chf franc swissy usdchf'],
  aud_fx: ['6A', 'aud aussie audusd'],
  nzd_fx: ['6N', 'nzd kiwi nzdusd'],
  zb_tbond: ['ZB', 'bond treasury treasuries 30y 30yr long bond'],
  zn_10y: ['ZN', 'note treasury treasuries 10y 10yr ten'],
  zf_5y: ['ZF', 'note treasury treasuries 5y 5yr five'],
  zt_2y: ['ZT', 'note treasury treasuries 2y 2yr two'],
  bitcoin: ['BTC', 'xbt crypto'],
  ethereum: ['ETH', 'ether crypto'],
};

const words = (text) => String(text || '').toLowerCase().split(/[^a-z0-9&#]+/).filter(Boolean);

// The ticker root of a market key ('' when unknown).
export function tickerRoot(key) { return (WORDS[key] || [''])[0]; }

// The set of keys matching `query` among `index` ({key: {display_name, category}}), in index
// order; null for an empty query (everything shows).
export function searchMarkets(index, query) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return null;
  const keys = Object.keys(index);
  // A ticker root, typed whole, names one market.
  const byRoot = keys.filter((k) => tickerRoot(k).toLowerCase() === q);
  if (byRoot.length) return byRoot;
  const tokens = words(q);
  if (!tokens.length) return [];
  return keys.filter((k) => {
    const e = index[k] || {};
    const pool = [...words(e.display_name), ...words(k.replace(/_/g, ' ')), ...words(e.category),
      ...words(tickerRoot(k)), ...words((WORDS[k] || ['', ''])[1])];
    const name = String(e.display_name || '').toLowerCase();
    return tokens.every((t) => pool.some((w) => w.startsWith(t))) || name.includes(q);
  });
}
