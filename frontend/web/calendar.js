// The contract calendar of the market view: the contract that trades now, its days to the last
// trading day, its first notice day where the contract has one, and the next roll date of the
// continuous chart. Everything comes from the market's data file (board expiries,
// first_notice_days, roll_dates); nothing is computed from rule texts here.
import { el, arr, obj, isoDay, fmtDate, daysBetween } from './core.js';

const days = (n) => `${n} day${Math.abs(n) === 1 ? '' : 's'}`;
// "in 12 days", "today", "3 days ago".
const when = (n) => (n === 0 ? 'today' : n > 0 ? `in ${days(n)}` : `${days(-n)} ago`);

// The facts the card shows, for `today` (ISO): { front, next, expiry, daysToExpiry, firstNotice,
// daysToNotice, noticeKnown, roll, daysToRoll } with null where the data holds nothing.
export function contractCalendar(payload, today) {
  const board = arr(payload.contracts).filter((c) => c && isoDay(c.expiry))
    .sort((a, b) => (a.expiry < b.expiry ? -1 : a.expiry > b.expiry ? 1 : 0));
  const live = board.filter((c) => c.expiry.slice(0, 10) >= today);
  const front = live[0] || null, next = live[1] || null;
  const notices = Array.isArray(payload.first_notice_days) ? payload.first_notice_days : null;
  const fndOf = (c) => {
    if (!c || !notices) return null;
    const hit = notices.find((n) => n && n.contract === c.contract_symbol && isoDay(n.first_notice_day));
    return hit ? hit.first_notice_day : null;
  };
  const roll = arr(payload.roll_dates).filter((r) => r && isoDay(r.date) && r.date >= today)
    .sort((a, b) => (a.date < b.date ? -1 : 1))[0] || null;
  const expiry = front ? front.expiry.slice(0, 10) : null;
  const firstNotice = fndOf(front);
  return {
    front, next, expiry, daysToExpiry: expiry ? daysBetween(today, expiry) : null,
    noticeKnown: notices !== null, firstNotice, daysToNotice: firstNotice ? daysBetween(today, firstNotice) : null,
    nextNotice: fndOf(next),
    roll, daysToRoll: roll ? daysBetween(today, roll.date) : null,
  };
}

export function calendarCard(payload, today) {
  const card = el('section', { class: 'panel card', id: 'calendar-card' },
    el('header', { class: 'panel-head' }, el('h3', { text: 'Contract calendar' })));
  const c = contractCalendar(payload, today);
  if (!c.front) { card.append(el('div', { class: 'empty-inline', text: 'No contract dates in this data set.' })); return card; }
  const kv = el('div', { class: 'kv' });
  const row = (k, v, attrs = {}) => kv.append(el('div', { class: 'k', text: k }), el('div', { class: 'v', ...attrs }, v));
  row('Trading now', `${c.front.contract_symbol || c.front.yf_symbol || '—'}${c.front.label ? ` · ${c.front.label}` : ''}`);
  row('Last trade', `${fmtDate(c.expiry)} · ${c.daysToExpiry === 0 ? 'today' : `${days(c.daysToExpiry)} to expiry`}`,
    { 'data-cal': 'expiry', 'data-days': String(c.daysToExpiry), class: `v${c.daysToExpiry <= 5 ? ' warn-text' : ''}` });
  if (c.firstNotice) {
    const passed = c.daysToNotice < 0;
    row('First notice', `${fmtDate(c.firstNotice)} · ${when(c.daysToNotice)}${passed ? ' (delivery notices possible now)' : ''}`,
      { 'data-cal': 'notice', 'data-days': String(c.daysToNotice), class: `v${c.daysToNotice <= 5 ? ' warn-text' : ''}` });
  } else if (c.noticeKnown) {
    row('First notice', 'none before the last trade', { 'data-cal': 'notice', class: 'v muted' });
  }
  if (c.roll) {
    row('Next roll', `${fmtDate(c.roll.date)} · ${when(c.daysToRoll)}${c.next ? ` → ${c.next.contract_symbol || c.next.yf_symbol}` : ''}`,
      { 'data-cal': 'roll', 'data-days': String(c.daysToRoll), title: `the continuous chart rolls when ${c.roll.code} expires` });
  }
  card.append(kv);
  return card;
}

const ORD = (n) => `${n}${n % 100 >= 11 && n % 100 <= 13 ? 'th' : ['th', 'st', 'nd', 'rd'][n % 10] || 'th'}`;
const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const bds = (n) => `${n} business day${n === 1 ? '' : 's'}`;

// The expiry rule of a market's specs in words ("8th last business day of the delivery month");
// the rule's own text (kind and parameters) when the kind is not known here.
export function ruleWords(rule) {
  const p = obj(rule.params), n = (k, d) => (Number.isInteger(p[k]) ? p[k] : d);
  switch (rule.kind) {
    case 'nth_last_bd_of_delivery': return n('n', 3) === 1 ? 'last business day of the delivery month' : `${ORD(n('n', 3))} last business day of the delivery month`;
    case 'nth_bd_of_delivery': return `${ORD(n('n', 1))} business day of the delivery month`;
    case 'nth_weekday_of_delivery': {
      const w = WEEKDAYS[n('weekday', 4)] || 'weekday', k = n('n', 3);
      return `${k > 0 ? ORD(k) : 'last'} ${w} of the delivery month (business day before if a holiday)`;
    }
    case 'bd_before_third_wednesday': return `${bds(n('n', 2))} before the third Wednesday of the delivery month`;
    case 'bd_before_25th_prev_month': return `${bds(n('n', 3))} before the 25th of the month before delivery`;
    case 'bd_before_1st_of_delivery': return `${bds(n('n', 3))} before the first day of the delivery month`;
    case 'bd_before_15th_of_delivery': return 'business day before the 15th of the delivery month';
    case 'last_bd_of_prev_month': {
      const k = n('k', 1);
      return k === 0 ? 'last business day of the delivery month' : k === 1 ? 'last business day of the month before delivery' : `last business day ${k} months before delivery`;
    }
    case 'bd_before_last_notice': return `business day before the ${ORD(n('bd_before_eom', 7))} last business day of the delivery month`;
    default: return `${rule.kind}${Object.keys(p).length ? ` ${JSON.stringify(p)}` : ''}`;
  }
}
